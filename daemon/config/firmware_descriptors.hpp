#pragma once
// UEFI firmware as QEMU's firmware descriptor files describe it.

#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct FirmwareChoice {
  std::string code;            // mapping.executable.filename
  std::string nvram_template;  // mapping.nvram-template.filename
  bool secure_boot = false;
  bool enrolled_keys = false;
  std::string description;
};

// UEFI flash descriptors for `arch` from the folders in order; a later folder's
// file replaces an earlier one of the same name; the result is ordered by file name.
std::vector<FirmwareChoice> read_firmware_descriptors(const std::vector<std::string>& dirs, const std::string& arch);

// The usual folders: /usr/share/qemu/firmware, /etc/qemu/firmware, $XDG_CONFIG_HOME/qemu/firmware.
std::vector<std::string> firmware_descriptor_dirs();

// The first whose secure_boot matches, those with enrolled keys first.
std::optional<FirmwareChoice> pick_firmware(const std::vector<FirmwareChoice>& all, bool secure);

}  // namespace cvd
