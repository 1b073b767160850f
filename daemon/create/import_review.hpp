#pragma once
// Configurations from elsewhere (found folders, exported folders): what they
// bring beyond the one-line summary, so the Import page can show it before the
// click, and the rules that keep an export to the files it carries. Pure:
// nothing here looks at the disk; callers say what is there.

#include "engine/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvd {

// What an import would keep that the summary doesn't say. Each list may be empty.
struct ImportExtras {
  std::vector<std::string> extra_args;      // config.extra_args, as QEMU gets them
  std::vector<std::string> extra_devices;   // config.extra_devices, each a -device value
  std::vector<std::string> open_forwards;   // "0.0.0.0:2222 → 22": forwards other computers reach
  std::vector<std::string> shared_folders;  // folders of this computer the guest sees (-virtfs, -fsdev, fat:)
  std::vector<std::string> outside_files;   // files outside the folder that drives, firmware or SMBIOS name
};

// `folder` is the machine's folder; `host_firmware` this computer's UEFI files,
// which don't count as outside; `real` resolves a path (links) before the check.
ImportExtras import_extras(const nlohmann::json& config, const std::string& folder,
                           const std::vector<std::string>& host_firmware,
                           const std::function<std::string(const std::string&)>& real = nullptr);

// Adds the lists as members of `out`: every one, or (`only_filled`) those with elements.
void add_extras_members(nlohmann::json& out, const ImportExtras& extras, bool only_filled);

// Forwards other computers could reach listen on 127.0.0.1 instead.
void bind_forwards_to_loopback(nlohmann::json& config);

// A machine from elsewhere never starts by itself.
void autostart_off(nlohmann::json& config);

// A found folder's config.json: an object with a text `name` and a `disks` list;
// relative disk, disc and NVRAM paths are made absolute in `folder`, and a UEFI
// machine without vars keeps the folder's nvram.fd when `has_nvram()`, asked only then.
std::optional<nlohmann::json> read_found_config(std::string_view text, const std::string& folder,
                                                const std::function<bool()>& has_nvram);

// corrivan-export.json as the import reads it; the disk files are not looked at.
struct ExportManifestDisk {
  std::string file;  // a plain name inside the export
  std::string format;
};
struct ExportManifest {
  std::string name;
  nlohmann::json config;  // an object
  std::vector<ExportManifestDisk> disks;
};
// The error is the reply's text for the field `path`.
cv::Result<ExportManifest, std::string> read_export_manifest(std::string_view text);

// An exported configuration kept to what the import copies: disks only the
// manifest's (`copied`, plain names), discs emptied, firmware.code only one of
// `host_firmware`, vars the copied nvram.fd, SMBIOS entries that read files
// dropped, extra arguments and devices removed, autostart off. The notes say
// what went.
struct ConfinedExport {
  nlohmann::json config;
  std::vector<std::string> notes;
};
ConfinedExport confine_export(nlohmann::json config, const std::vector<std::string>& copied,
                              const std::vector<std::string>& host_firmware);

}  // namespace cvd
