#include "pages/settings/settings_values.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace cv {

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> json_text(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = json_member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> json_filled_text(const nlohmann::json& value, std::string_view key) {
  std::optional<std::string> text = json_text(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<bool> json_bool(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = json_member(value, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

bool json_true(const nlohmann::json& value, std::string_view key) { return json_bool(value, key).value_or(false); }

std::vector<std::string> json_text_items(const nlohmann::json& value, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* m = json_member(value, key);
  if (!m || !m->is_array()) return out;
  for (const nlohmann::json& item : *m)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool is_flatpak(const nlohmann::json& host) {
  if (json_text(host, "packaging") == "flatpak") return true;
  const char* id = std::getenv("FLATPAK_ID");
  return id && *id;
}

void merge_saved_setting(nlohmann::json& settings, const nlohmann::json& partial) {
  if (!partial.is_object() || partial.empty()) return;
  if (settings.is_null()) settings = nlohmann::json::object();
  if (!settings.is_object()) return;
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    if (it.key() == "lan") continue;
    settings[it.key()] = it.value();
  }
}

bool restart_required(const nlohmann::json& reply) { return json_true(reply, "restart_required"); }

}  // namespace cv
