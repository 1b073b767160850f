#pragma once
// What the settings window reads from the engine's settings, host and save replies
// beyond single members (those go through engine/records/json_members.hpp).

#include <nlohmann/json_fwd.hpp>

namespace cv {

// Whether Corrivan runs as a Flatpak: the host's "packaging" is "flatpak", or else
// FLATPAK_ID is set and not empty.
bool is_flatpak(const nlohmann::json& host);

// Takes a saved partial object into the window's copy of the settings: each member
// but "lan" replaces (or adds) the member of that name. "lan" is left to the next
// load, which brings its derived members with it. A null copy becomes an object
// first; a copy of another type cannot take members and stays as it is.
void merge_saved_setting(nlohmann::json& settings, const nlohmann::json& partial);

// Whether the reply of a settings save says the change waits for the next start.
bool restart_required(const nlohmann::json& reply);

}  // namespace cv
