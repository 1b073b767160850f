/*
 * Dumps to one line; the replace handler stops dump throwing on bad UTF-8.
 */
#include "engine/records/json_text.hpp"

#include <nlohmann/json.hpp>

namespace cv {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv
