#pragma once
// How a configuration sent by the application becomes the stored one. Pure:
// the filesystem is only asked through the callbacks given.

#include "config/qemu_argv.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvd {

// Members only the engine sets take their stored values (or stay absent when
// the stored configuration has none): uuid, template, arch, created,
// cloud_init; and `file` of each CD-ROM drive already stored (media belong to
// the media call, so a stale save can't undo an insert).
void keep_engine_owned(nlohmann::json& incoming, const nlohmann::json& stored);

// Drives whose `id` isn't one of the stored drives' get a new one.
void assign_drive_ids(nlohmann::json& incoming, const nlohmann::json& stored);
// "disk-" or "cd-" and 8 random hex digits: never reused, so a drive added
// while QEMU runs can't be taken for one QEMU still has.
std::string new_drive_id(const std::string& prefix);

// The id QEMU knows a drive by: its own when it is a valid QEMU id, else the
// one build_argv falls back to ("disk<i>", "cd<i>").
std::string qemu_drive_id(const nlohmann::json& drive, const std::string& fallback_prefix, std::size_t index);

// body_path() with an error text that names `what`.
std::optional<std::string> checked_body_path(const std::string& path, const std::string& what, std::string* error);

// Expands and checks the paths of a configuration (disk and disc files,
// firmware.code; firmware.vars inside the machine folder). Errors as texts.
std::vector<std::string> check_config_paths(nlohmann::json& config, const std::string& machine_dir);

// Disks without a format: `detected_format` from `probe` (qemu-img info), once;
// kept while the file stays the one probed. A disk with a format loses it.
// Texts for the warnings are appended to `warnings`.
using FormatProbe = std::function<std::optional<std::string>(const std::string& path, std::string* error)>;
void settle_disk_formats(nlohmann::json& incoming, const nlohmann::json& stored, const std::string& machine_dir,
                         const FormatProbe& probe, std::vector<std::string>* warnings);

// What PUT api/vms/{id}/config checks before it stores `incoming`: the
// engine-owned members and drive ids from `stored`, the paths, the disk formats
// (probed only when the paths hold), then the argv `plan` makes of it. What
// this computer lacks is a warning, not an error.
struct ConfigCheck {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
using ConfigPlanner = std::function<ArgvPlan(const nlohmann::json& config)>;
ConfigCheck check_config_update(nlohmann::json& incoming, const nlohmann::json& stored, const std::string& machine_dir,
                                const FormatProbe& probe, const ConfigPlanner& plan);

}  // namespace cvd
