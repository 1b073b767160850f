/*
 * Parses the embedded templates once, on first use, into a constant list that lookups point into
 * and the reply copies from.
 */
#include "create/template_store.hpp"

#include "core/embedded_data.hpp"
#include "core/log.hpp"
#include "engine/records/json_members.hpp"

#include <nlohmann/json.hpp>

namespace cvd {

using nlohmann::json;

namespace {
const char* const kOrder[] = {"linux-cloud", "installer-iso", "windows", "disk-image", "custom"};
}  // namespace

const std::vector<json>& all_templates() {
  static const std::vector<json> templates = [] {
    std::vector<json> out;
    for (const char* id : kOrder) {
      auto text = embedded_data(std::string("templates/") + id + ".json");
      // Without exceptions, bad JSON gives a discarded value and absent data a null: neither is an
      // object, so the check below skips both.
      json t = text ? json::parse(*text, nullptr, false) : json();
      if (!t.is_object()) {
        log_error("templates", std::string("the template ") + id + " isn't readable");
        continue;
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return templates;
}

// The pointer is into the static list, so callers don't own it.
const json* find_template(const std::string& id) {
  for (const auto& t : all_templates())
    if (cv::json_text_or_empty(t, "id") == id) return &t;
  return nullptr;
}

json templates_reply() {
  json out = json::array();
  // By value, so that the erase leaves the shared list's recipes in place.
  for (json t : all_templates()) {
    t.erase("recipe");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace cvd
