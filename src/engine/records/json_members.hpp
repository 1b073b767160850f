#pragma once
// The application's one lenient reader of generic JSON (settings, host facts, a
// machine's configuration, replies read member by member): a member that is
// missing and one of another type mean the same, absent, and nothing is reported.
// The record readers beside it are strict instead and refuse both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// The member `key` of an object; null when `value` is no object or has none.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// A value already found (null: absent) read as one kind.
std::optional<std::string> json_as_text(const nlohmann::json* value);
std::optional<bool> json_as_bool(const nlohmann::json* value);
// By json_integer's rule (saturating, fractions dropped); 0 for anything but a number.
std::int64_t json_as_integer(const nlohmann::json* value);
// The value when it is an array, else an empty one.
const nlohmann::json& json_as_array(const nlohmann::json* value);
// The texts among an array's items, in order; other items are skipped.
std::vector<std::string> json_as_text_items(const nlohmann::json* value);

// The member `key` of `value` read the same ways.
std::optional<std::string> json_text(const nlohmann::json& value, std::string_view key);
std::string json_text_or_empty(const nlohmann::json& value, std::string_view key);
// A text that is present and not empty.
std::optional<std::string> json_filled_text(const nlohmann::json& value, std::string_view key);
std::optional<bool> json_bool(const nlohmann::json& value, std::string_view key);
// Exactly the JSON boolean true: the text "true" or the number 1 do not count.
bool json_true(const nlohmann::json& value, std::string_view key);
std::int64_t json_integer_member(const nlohmann::json& value, std::string_view key);
const nlohmann::json& json_array_member(const nlohmann::json& value, std::string_view key);
// The member when it is an object, else an empty one.
const nlohmann::json& json_object_member(const nlohmann::json& value, std::string_view key);
std::vector<std::string> json_text_items(const nlohmann::json& value, std::string_view key);

}  // namespace cv
