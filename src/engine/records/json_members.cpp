/*
 * Lenient lookups in generic JSON that never fail on a missing key or a wrong type. json_member
 * finds the member or gives null, the json_as_ functions turn that pointer into a typed value or a
 * fallback, and the keyed functions chain the two.
 */
#include "engine/records/json_members.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_integer.hpp"

namespace cv {

// The pointer refers into the caller's value, so it lasts only while that value lives unchanged. A
// member holding JSON null still gives a non-null pointer.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> json_as_text(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> json_as_bool(const nlohmann::json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::int64_t json_as_integer(const nlohmann::json* value) { return value ? json_integer(*value) : 0; }

const nlohmann::json& json_as_array(const nlohmann::json* value) {
  // Static, so the fallback can be returned by reference and looped over without a check.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  return value && value->is_array() ? *value : kEmpty;
}

// Other items are dropped, so positions can shift: ["a", 1, "b"] gives "a", "b".
std::vector<std::string> json_as_text_items(const nlohmann::json* value) {
  std::vector<std::string> out;
  for (const nlohmann::json& item : json_as_array(value))
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::optional<std::string> json_text(const nlohmann::json& value, std::string_view key) {
  return json_as_text(json_member(value, key));
}

std::string json_text_or_empty(const nlohmann::json& value, std::string_view key) {
  return json_text(value, key).value_or(std::string());
}

// Treats "" like a missing key, for callers that need something to show.
std::optional<std::string> json_filled_text(const nlohmann::json& value, std::string_view key) {
  std::optional<std::string> text = json_text(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<bool> json_bool(const nlohmann::json& value, std::string_view key) {
  return json_as_bool(json_member(value, key));
}

// Only a real JSON true counts; 1 and "true" give false.
bool json_true(const nlohmann::json& value, std::string_view key) { return json_bool(value, key).value_or(false); }

// A result of 0 may mean zero, a missing key or a member that is no number.
std::int64_t json_integer_member(const nlohmann::json& value, std::string_view key) {
  return json_as_integer(json_member(value, key));
}

const nlohmann::json& json_array_member(const nlohmann::json& value, std::string_view key) {
  return json_as_array(json_member(value, key));
}

const nlohmann::json& json_object_member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* member = json_member(value, key);
  return member && member->is_object() ? *member : kEmpty;
}

std::vector<std::string> json_text_items(const nlohmann::json& value, std::string_view key) {
  return json_as_text_items(json_member(value, key));
}

}  // namespace cv
