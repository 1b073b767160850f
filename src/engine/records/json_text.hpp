#pragma once
// Compact JSON text of a value, keys in ascending byte order. Never throws:
// invalid UTF-8 in a text is written as U+FFFD.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {

std::string compact_json(const nlohmann::json& value);

}  // namespace cv
