#pragma once
// What the Network page reads from the settings' "lan" member and the firewall
// state, the texts it shows, and the rule a new password must pass. No widgets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

// The "lan" member as the page takes it; a missing "lan" or one that is not an
// object reads as all absent.
struct LanView {
  bool enabled = false;
  bool password_set = false;
  std::vector<std::string> urls;                // text items only
  std::optional<std::string> mdns_name;         // filled texts only
  std::string hostname;                         // also when empty
  std::optional<std::string> tls_fingerprint;   // filled texts only
  bool tls_self_signed = false;
};
LanView read_lan(const nlohmann::json& settings);

std::string password_row_subtitle(bool password_set);
std::string password_button_label(bool password_set);
// "Others find this computer as {}." or the sentence for no announced name.
std::string network_name_subtitle(const std::optional<std::string>& mdns_name);
// The note on whose certificate it is, a line break, then the fingerprint.
std::string certificate_subtitle(const std::string& fingerprint, bool self_signed);

// The Firewall row: its subtitle, and whether it offers "Allow Corrivan". None
// under Flatpak, without a firewall object or without a "rule" text.
struct FirewallRow {
  std::string subtitle;
  bool offers_allow = false;
};
std::optional<FirewallRow> firewall_row(const nlohmann::json& firewall, bool flatpak);

// "Set password" may be pressed: both texts equal and at least 8 characters
// (Unicode characters, not bytes).
bool password_can_be_set(std::string_view first, std::string_view second);
// "The passwords don't match." shows: the second text is not empty and differs.
bool password_mismatch_shown(std::string_view first, std::string_view second);

// The name to save from the name entry, trimmed; none when it is the loaded name.
std::optional<std::string> network_name_change(std::string_view entry_text, const std::string& loaded_hostname);

}  // namespace cv
