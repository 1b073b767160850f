#pragma once
// What firmware can start a disc image: its El Torito boot catalogue, read
// from the ISO 9660 volume descriptors. Any bytes are safe to read: a reader
// that runs out, loops or lies only ends the walk early.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cvd {

struct DiscBoot {
  bool catalogue = false;  // it has an El Torito boot catalogue
  bool bios = false;       // a bootable entry for PCs (platform 0)
  bool uefi = false;       // a bootable entry for UEFI (platform 0xEF)
};

// Fills `out` with `size` bytes at `offset`; false when the image has fewer.
using DiscReader = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char* out)>;

// None when the image is not ISO 9660 (no "CD001" at sector 16).
std::optional<DiscBoot> read_disc_boot(const DiscReader& read);
// The same over a file; none also when it can't be opened.
std::optional<DiscBoot> read_disc_boot_file(const std::string& path);

}  // namespace cvd
