#pragma once
// Reply text to a generic JSON value, with the reader's message (line and
// column included) on failure. Nesting deeper than 127 levels is refused.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_error.hpp"

namespace cv {

Result<nlohmann::json> parse_reply_json(std::string_view text);

}  // namespace cv
