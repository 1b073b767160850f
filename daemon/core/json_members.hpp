#pragma once
// Reading members of stored JSON leniently: a member of another type reads as absent.

#include <nlohmann/json.hpp>

#include <string>

namespace cvd {

// The member's text, or "" when it is absent or not a string.
inline std::string member_text(const nlohmann::json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// A disk or disc path as tools get it: relative ones are inside the machine folder.
inline std::string path_in(const std::string& file, const std::string& machine_dir) {
  return !file.empty() && file.front() == '/' ? file : machine_dir + "/" + file;
}

}  // namespace cvd
