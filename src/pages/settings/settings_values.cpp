/*
 * Free functions over JSON values that keep no state of their own; the merge alone writes, and
 * only into its first argument.
 */
#include "pages/settings/settings_values.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"

namespace cv {

bool is_flatpak(const nlohmann::json& host) {
  if (json_text(host, "packaging") == "flatpak") return true;
  const char* id = std::getenv("FLATPAK_ID");
  return id && *id;
}

void merge_saved_setting(nlohmann::json& settings, const nlohmann::json& partial) {
  if (!partial.is_object() || partial.empty()) return;
  // An empty or non-object partial has already returned, so in that case a null copy stays null.
  if (settings.is_null()) settings = nlohmann::json::object();
  if (!settings.is_object()) return;
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    if (it.key() == "lan") continue;
    settings[it.key()] = it.value();
  }
}

bool restart_required(const nlohmann::json& reply) { return json_true(reply, "restart_required"); }

}  // namespace cv
