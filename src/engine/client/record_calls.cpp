/*
 * Fetches engine records by pairing one exchange with one typed reader. A failed exchange ends the
 * call with its own error before the reader is reached, and from_reply turns the reader's outcome
 * into the client's Result.
 */
#include "engine/client/record_calls.hpp"

#include <nlohmann/json.hpp>

#include "engine/client/from_reply.hpp"
#include "engine/records/image_entry.hpp"
#include "engine/records/job.hpp"
#include "engine/records/reply_reading.hpp"
#include "engine/records/template_def.hpp"

namespace cv {

Result<Job> engine_get_job(const EngineClient& client, std::string_view path) {
  auto text = engine_send(client, "GET", path);
  if (!text.ok()) return make_error(std::move(text).error());
  return from_reply(job_from_reply(path, text.value()));
}

// Reads an already parsed value, unlike the GET functions here, which hand the reply text to their
// readers. The value is moved into the reader, so nothing may use it after that.
Result<Job> engine_post_job(const EngineClient& client, std::string_view path,
                            std::optional<nlohmann::json> body) {
  auto value = engine_request_json(client, "POST", path, std::move(body));
  if (!value.ok()) return make_error(std::move(value).error());
  return from_reply(started_job_from_value(std::move(value).value()));
}

Result<std::vector<ImageEntry>> list_images(const EngineClient& client) {
  auto text = engine_send(client, "GET", "api/images");
  if (!text.ok()) return make_error(std::move(text).error());
  return from_reply(image_entries_from_reply(text.value()));
}

Result<std::vector<TemplateDef>> list_templates(const EngineClient& client) {
  auto text = engine_send(client, "GET", "api/templates");
  if (!text.ok()) return make_error(std::move(text).error());
  return from_reply(template_defs_from_reply(text.value()));
}

}  // namespace cv
