/*
 * Turns the engine's short codes into the words shown to the user. Image kinds and disk buses go
 * through small constant tables and a shared linear search, while the other helpers compare
 * directly. A value that isn't listed is passed through by some functions and replaced by a fixed
 * word in image_kind_label.
 */
#include "format/labels.hpp"

#include <array>
#include <utility>

namespace cv {
namespace {

using WordPair = std::pair<std::string_view, std::string_view>;

// Returns a pointer into the table, or null when the key isn't there. The binding is by reference
// so that the address is the table's own, and the callers' tables are static, so it stays valid
// after the call.
template <std::size_t N>
const std::string_view* lookup(const std::array<WordPair, N>& table, std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return &to;
  }
  return nullptr;
}

}  // namespace

std::string or_unknown(std::string_view text) {
  if (text.empty()) return std::string(kMissingValue);
  if (text == "unknown") return "Unknown";
  return std::string(text);
}

std::optional<std::string> arch_display_name(std::optional<std::string_view> arch) {
  if (!arch || arch->empty() || *arch == "any" || *arch == "x86_64") return std::nullopt;
  if (*arch == "aarch64") return "ARM64";
  return std::string(*arch);
}

std::string_view image_kind_label(std::string_view kind) {
  static constexpr std::array<WordPair, 6> kKinds = {{
      {"iso", "ISO"},
      {"disk", "Disk"},
      {"cloud", "Cloud"},
      {"manual", "Guide"},
      {"drivers", "Drivers"},
      {"firmware", "Firmware"},
  }};
  // Matching is exact, so "ISO" in capitals gives "Other".
  const std::string_view* label = lookup(kKinds, kind);
  return label ? *label : "Other";
}

std::string bus_display_name(std::optional<std::string_view> bus) {
  static constexpr std::array<WordPair, 6> kBuses = {{
      {"usb", "USB"},
      {"ide", "IDE"},
      {"sata", "SATA"},
      {"nvme", "NVMe"},
      {"scsi", "SCSI"},
      {"virtio", "VirtIO"},
  }};
  if (!bus) return {};
  const std::string_view* name = lookup(kBuses, *bus);
  return std::string(name ? *name : *bus);
}

std::string port_service_name(std::string_view label, std::int64_t port) {
  if (!label.empty()) return std::string(label);
  switch (port) {
    case 22: return "SSH";
    case 80: return "HTTP";
    case 443: return "HTTPS";
    case 3389: return "RDP";
    case 5900: return "VNC";
    default: return std::to_string(port);
  }
}

// 0 takes the singular too: "0 vCPU".
std::string vcpu_count_text(std::int64_t count) {
  return std::to_string(count) + (count < 2 ? " vCPU" : " vCPUs");
}

}  // namespace cv
