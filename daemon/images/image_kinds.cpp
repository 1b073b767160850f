/*
 * Tells kind and architecture from the file name alone, without opening the file. Both functions
 * lower-case a copy first, so matching ignores ASCII case, and the first rule that fits wins.
 */
#include "images/image_kinds.hpp"

#include <array>

namespace cvd {

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

std::optional<std::string> image_kind_from_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // The extension decides before the words do: "debian-cloud.iso" is "iso", while
  // "Debian-Cloud.qcow2" is "cloud".
  if (ends_with(lower, ".iso")) return lower.find("virtio-win") != std::string::npos ? "drivers" : "iso";
  static constexpr std::array<std::string_view, 7> kDisk = {".qcow2", ".img", ".raw", ".vmdk", ".vdi", ".vhd", ".vhdx"};
  for (auto ext : kDisk)
    if (ends_with(lower, ext)) return lower.find("cloud") != std::string::npos ? "cloud" : "disk";
  if (ends_with(lower, ".fd")) return "firmware";
  return std::nullopt;
}

std::optional<std::string> image_arch_from_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // A name that mentions both architectures gives "aarch64", since this test comes first.
  if (has("arm64") || has("aarch64")) return "aarch64";
  if (has("amd64") || has("x86_64") || has("x64")) return "x86_64";
  return std::nullopt;
}

}  // namespace cvd
