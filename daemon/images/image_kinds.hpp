#pragma once
// What an image file is, told from its name: the kind the library lists and the
// architecture its name mentions.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// "iso" (or "drivers" for a virtio-win ISO), "cloud" or "disk" for disk images
// (cloud when the name says so), "firmware" for .fd; nothing for other files.
std::optional<std::string> image_kind_from_name(std::string_view name);

// "aarch64" for arm64/aarch64, "x86_64" for amd64/x86_64/x64; nothing otherwise.
std::optional<std::string> image_arch_from_name(std::string_view name);

}  // namespace cvd
