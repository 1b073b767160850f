#pragma once
// Typed readings of the engine's generic settings, host and reply values. A member
// counts only when it is present with the type the reader asks for; a member of
// another type reads as absent, and nothing is reported.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// The member `key` of an object; null when `value` is not an object or has none.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
std::optional<std::string> json_text(const nlohmann::json& value, std::string_view key);
// A text member that is present and not empty.
std::optional<std::string> json_filled_text(const nlohmann::json& value, std::string_view key);
std::optional<bool> json_bool(const nlohmann::json& value, std::string_view key);
// Exactly the JSON boolean true: the text "true" or the number 1 do not count.
bool json_true(const nlohmann::json& value, std::string_view key);
// The text items of a list member, in order; other items are skipped.
std::vector<std::string> json_text_items(const nlohmann::json& value, std::string_view key);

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
