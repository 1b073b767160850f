/*
 * Runs reply text through the bounded JSON reader and turns its message into an EngineError with
 * status 0.
 */
#include "engine/client/reply_json.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/bounded_json.hpp"

namespace cv {

Result<nlohmann::json> parse_reply_json(std::string_view text) {
  auto value = parse_bounded_json(text);
  if (!value.ok()) return make_error(EngineError{std::move(value).error(), std::nullopt, 0});
  return std::move(value).value();
}

}  // namespace cv
