/*
 * Looks up members without throwing on an unexpected shape, since json_member checks for an object
 * first and json_text_member builds on it.
 */
#include "pages/vm_tools/json_members.hpp"

#include <nlohmann/json.hpp>

namespace cv {

const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into `value`, so it must not outlive it.
  return it == value.end() ? nullptr : &*it;
}

std::string json_text_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = json_member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace cv
