/*
 * Turns reply bodies into records by pairing a text reader for each record kind with one shared
 * step that words the failures. The wrappers parse the body first and hand the outcome to
 * with_path, which either passes the records on or puts the request path in front of the reading
 * error. started_job_from_value goes its own way, because it begins with a parsed value and
 * reports the error without a path.
 */
#include "engine/records/reply_reading.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/image_entry.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {

namespace {

// Takes the outcome by value so that the record can be moved out rather than copied; the path
// matters on failure alone.
template <typename T>
ReplyResult<T> with_path(std::string_view path, ReadResult<T> read) {
  if (!read.ok()) return make_error(reply_read_message(path, read.error()));
  return std::move(read).value();
}

}  // namespace

std::string reply_read_message(std::string_view path, const ReadError& error) {
  std::string message(path);
  message += ": ";
  message += error.message;
  return message;
}

ReplyResult<Job> job_from_reply(std::string_view path, std::string_view body) {
  return with_path(path, job_from_text(body));
}

ReplyResult<Job> started_job_from_value(nlohmann::json value) {
  auto read = job_from_value(std::move(value));
  if (!read.ok()) return make_error(std::move(read).error().message);
  return std::move(read).value();
}

ReplyResult<std::vector<VmSummary>> vm_summaries_from_reply(std::string_view body) {
  // The literal path has no effect on parsing. It only labels a failure, so a reading error "E"
  // comes out as "api/vms: E".
  return with_path("api/vms", vm_summaries_from_text(body));
}
ReplyResult<std::vector<Job>> jobs_from_reply(std::string_view body) {
  return with_path("api/jobs", jobs_from_text(body));
}
ReplyResult<std::vector<ImageEntry>> image_entries_from_reply(std::string_view body) {
  return with_path("api/images", image_entries_from_text(body));
}
ReplyResult<std::vector<CatalogEntry>> catalog_entries_from_reply(std::string_view body) {
  return with_path("api/catalog", catalog_entries_from_text(body));
}
ReplyResult<std::vector<TemplateDef>> template_defs_from_reply(std::string_view body) {
  return with_path("api/templates", template_defs_from_text(body));
}
ReplyResult<std::vector<ImportCandidate>> import_candidates_from_reply(std::string_view body) {
  return with_path("api/import/scan", import_candidates_from_text(body));
}
ReplyResult<std::vector<VmSnapshot>> vm_snapshots_from_reply(std::string_view path, std::string_view body) {
  return with_path(path, vm_snapshots_from_text(body));
}

}  // namespace cv
