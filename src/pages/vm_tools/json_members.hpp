#pragma once
// Reading members of engine JSON defensively: a missing member, or one of
// another type, counts as absent.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// The member `key` of an object, or null when `value` is no object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key);
// The member as text when it is a string, else "".
std::string json_text_member(const nlohmann::json& value, const char* key);

}  // namespace cv
