/*
 * Turns the engine's host facts into short texts and flags for the page. The functions read the
 * JSON afresh on each call and keep no state, and a missing fact leaves its part out or picks a
 * default. Both texts decide on acceleration through the same test, a non-empty accelerated_archs
 * list.
 */
#include "pages/machines/host_facts.hpp"

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "format/sizes.hpp"

namespace cv {

namespace {

bool accelerated(const nlohmann::json& host) { return !json_array_member(host, "accelerated_archs").empty(); }

}  // namespace

std::string host_info_text(const nlohmann::json& host) {
  if (host.is_null()) return {};
  std::vector<std::string> parts;
  if (auto name = json_filled_text(host, "hostname")) parts.push_back(*name);

  const std::string default_id = json_text_or_empty(host, "default_install");
  const nlohmann::json& installs = json_array_member(host, "installs");
  const nlohmann::json* chosen = nullptr;
  for (const auto& install : installs) {
    if (json_text_or_empty(install, "id") == default_id) {
      chosen = &install;
      break;
    }
  }
  // Reached when no install carries the default id: the first one marked ok is used instead. The
  // default itself is taken without looking at ok.
  if (!chosen) {
    for (const auto& install : installs) {
      if (json_true(install, "ok")) {
        chosen = &install;
        break;
      }
    }
  }
  if (chosen) {
    if (auto version = json_filled_text(*chosen, "version")) parts.push_back("QEMU " + *version);
  }

  if (accelerated(host)) {
    const std::string os = json_text_or_empty(host, "os");
    // An os other than macos and windows, or none at all, gives KVM.
    parts.push_back(os == "macos" ? "HVF" : os == "windows" ? "WHPX" : "KVM");
  } else {
    parts.push_back("TCG");
  }

  std::string out;
  for (const auto& p : parts) {
    // The separator goes in only once something is written, so a missing host name leaves no
    // leading dot.
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  return out;
}

std::optional<std::string> host_card_text(const nlohmann::json& host) {
  if (!host.is_object()) return std::nullopt;
  const std::int64_t cpus = json_integer_member(host, "cpus");
  if (cpus <= 0) return std::nullopt;
  return std::to_string(cpus) + " processors \u00b7 " + format_mib(json_integer_member(host, "memory_mib")) +
         " memory \u00b7 " + (accelerated(host) ? "KVM ready" : "no hardware acceleration");
}

bool host_qemu_missing(const nlohmann::json& host) { return json_true(host, "qemu_missing"); }

std::string host_qemu_help_url(const nlohmann::json& host) {
  return json_filled_text(host, "qemu_help_url").value_or(kQemuHelpUrl);
}

std::vector<std::string> host_warnings(const nlohmann::json& host) { return json_text_items(host, "warnings"); }

}  // namespace cv
