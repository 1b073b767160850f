#pragma once
// Engine request paths. Identifiers are percent-encoded; fixed words and
// numeric positions are written as they are.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string encode_path_segment(std::string_view text);

// "api/vms/{id}"
std::string vm_path(std::string_view vm_id);
// "api/jobs/{id}"
std::string job_path(std::string_view job_id);
// "api/jobs/{id}/cancel"
std::string job_cancel_path(std::string_view job_id);
// "api/vms/{id}/snapshots"
std::string snapshots_path(std::string_view vm_id);
// "api/vms/{id}/snapshots/{tag}"
std::string snapshot_path(std::string_view vm_id, std::string_view tag);
// "api/vms/{id}/actions/{action}", the action word unencoded
std::string power_action_path(std::string_view vm_id, std::string_view action);
// "api/vms/{id}/problems/{code}/dismiss"
std::string dismiss_problem_path(std::string_view vm_id, std::string_view code);
// "api/vms/{id}/disks/{n}/resize"
std::string disk_resize_path(std::string_view vm_id, std::uint64_t position);
// "api/vms/{id}/disks"
std::string disks_path(std::string_view vm_id);
// "api/vms/{id}/cdroms/{n}/media"
std::string cdrom_media_path(std::string_view vm_id, std::uint64_t position);
// "api/vms/{id}/{sub}" for the fixed sub-paths ("config", "export", "clone",
// "monitor", "keys", "preview", "transfer", "log?tail=2000", ...)
std::string vm_sub_path(std::string_view vm_id, std::string_view sub);
// "api/vms/{id}?files=keep" or "...=delete"
std::string vm_delete_path(std::string_view vm_id, bool delete_files);
// "api/caps/{install}"
std::string caps_path(std::string_view install_id);
// "api/installs/{install}", the install id encoded like any identifier.
std::string install_delete_path(std::string_view install_id);
// The WebSocket path of a machine's console: "api/vms/{id}/vnc"
std::string console_path(std::string_view vm_id);

}  // namespace cv
