/*
 * Turns the settings' "lan" member and the firewall state into plain values and sentences, and
 * holds the checks for a new password and a changed network name. The functions keep no state and
 * touch no widgets, so the page calls them both while building and from its handlers. Absent
 * values become defaults or none here, which spares the page from looking at JSON for them.
 */
#include "pages/settings/network_texts.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "format/text_transforms.hpp"
#include "format/unicode_case.hpp"

namespace cv {

namespace {

// Counts decoded characters by stepping over the bytes each one takes: "é" is two bytes in UTF-8
// and counts once. Empty text gives 0.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += unicode::decode_at(text, pos).length;
  return count;
}

}  // namespace

LanView read_lan(const nlohmann::json& settings) {
  LanView lan;
  const nlohmann::json* m = json_member(settings, "lan");
  // The view's defaults stand for a missing member: access off, no password, no addresses.
  if (!m) return lan;
  lan.enabled = json_true(*m, "enabled");
  lan.password_set = json_true(*m, "password_set");
  lan.urls = json_text_items(*m, "urls");
  lan.mdns_name = json_filled_text(*m, "mdns_name");
  lan.hostname = json_text(*m, "hostname").value_or("");
  lan.tls_fingerprint = json_filled_text(*m, "tls_fingerprint");
  lan.tls_self_signed = json_true(*m, "tls_self_signed");
  return lan;
}

std::string password_row_subtitle(bool password_set) {
  return password_set ? "Set. Every device signs in with it." : "Not set yet.";
}

std::string password_button_label(bool password_set) {
  return password_set ? "Change password\u2026" : "Set password\u2026";
}

std::string network_name_subtitle(const std::optional<std::string>& mdns_name) {
  if (mdns_name) return "Others find this computer as " + *mdns_name + ".";
  return "Others find this computer by this name, followed by .local.";
}

std::string certificate_subtitle(const std::string& fingerprint, bool self_signed) {
  const char* note = self_signed ? "Corrivan's own. The first visit warns that it's self-signed: check the browser "
                                   "shows this fingerprint, then continue.\n"
                                 : "Your own certificate.\n";
  return note + fingerprint;
}

// A rule other than "not_needed" and "allowed" is shown as blocking and offers the button, so a
// new kind of rule needs its own case above the last line. An "allowed" rule with port 8443 reads
// "Other devices are allowed in on port 8443."
std::optional<FirewallRow> firewall_row(const nlohmann::json& firewall, bool flatpak) {
  if (flatpak) return std::nullopt;
  const std::optional<std::string> rule = json_text(firewall, "rule");
  if (!rule) return std::nullopt;
  if (*rule == "not_needed") return FirewallRow{"Nothing on this computer is blocking other devices.", false};
  if (*rule == "allowed")
    return FirewallRow{"Other devices are allowed in on port " + std::to_string(json_integer_member(firewall, "port")) + ".",
                       false};
  return FirewallRow{"The firewall is blocking other devices. Allowing Corrivan asks for permission once.", true};
}

// "pässword" typed twice passes with 8 characters. "pässwor" fails with 7, although it takes 8
// bytes.
bool password_can_be_set(std::string_view first, std::string_view second) {
  return first == second && character_count(first) >= 8;
}

// An empty second text is not called a mismatch, so the message doesn't appear while only the
// first entry has been filled.
bool password_mismatch_shown(std::string_view first, std::string_view second) {
  return !second.empty() && first != second;
}

// With "den" loaded, " den " is trimmed to the same name and gives none. Clearing the entry gives
// an empty name, which differs from "den" and is therefore saved.
std::optional<std::string> network_name_change(std::string_view entry_text, const std::string& loaded_hostname) {
  std::string name(trim_white_space(entry_text));
  if (name == loaded_hostname) return std::nullopt;
  return name;
}

}  // namespace cv
