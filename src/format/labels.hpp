#pragma once
// Display words for the small value sets the engine sends: unknown and empty
// values, architectures, image kinds, disk buses and forwarded ports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// The missing-value form shown for an empty or unusable value: an em dash.
inline constexpr std::string_view kMissingValue = "\u2014";

// "unknown" -> "Unknown", "" -> "—", anything else unchanged.
std::string or_unknown(std::string_view text);

// No label (nullopt) for absent, "", "any" and "x86_64"; "aarch64" -> "ARM64";
// any other id is its own label.
std::optional<std::string> arch_display_name(std::optional<std::string_view> arch);

// "iso" -> "ISO", "disk" -> "Disk", ..., "manual" -> "Guide", anything else "Other".
std::string_view image_kind_label(std::string_view kind);

// "virtio" -> "VirtIO", "nvme" -> "NVMe", ...; absent -> ""; others unchanged.
std::string bus_display_name(std::optional<std::string_view> bus);

// A non-empty label as it is; else a well-known service name for the port
// (22 "SSH", 80 "HTTP", 443 "HTTPS", 3389 "RDP", 5900 "VNC") or its number.
std::string port_service_name(std::string_view label, std::int64_t port);
// The same with the arguments the other way round, as some pages hold them.
inline std::string port_service_name(std::int64_t port, std::string_view label) {
  return port_service_name(label, port);
}

// "1 vCPU", "2 vCPUs".
std::string vcpu_count_text(std::int64_t count);

}  // namespace cv
