#pragma once
// A machine's runtime folder run/vms/<h>/ (QEMU's sockets and pid file) and
// the files it keeps in its machine folder while it runs.

#include "core/engine_paths.hpp"
#include "engine/result.hpp"

#include <optional>
#include <string>

namespace cvd {

// 12 hex digits of SHA-256(id): short enough for socket paths, stable per id.
std::string runtime_hash(const std::string& vm_id);

struct RuntimePaths {
  std::string dir;  // run/vms/<h>
  std::string qmp_sock() const { return dir + "/qmp.sock"; }
  std::string vnc_sock() const { return dir + "/vnc.sock"; }
  std::string swtpm_sock() const { return dir + "/swtpm.sock"; }
  std::string pid_file() const { return dir + "/qemu.pid"; }
};

RuntimePaths runtime_paths(const EnginePaths& paths, const std::string& vm_id);

// Sockets must fit sun_path; this is the message when they do not.
bool socket_paths_fit(const RuntimePaths& p);
inline constexpr const char* kRunPathTooLong =
    "The run folder's path is too long for QEMU's sockets; use a shorter CORRIVAN_RUN_DIR.";

// Empties (or makes, 0700) the runtime folder before a start.
cv::Result<cv::Unit, std::string> prepare_runtime_dir(const RuntimePaths& p);
// Removes it and what it holds (no recursion: it holds only plain entries).
void remove_runtime_dir(const RuntimePaths& p);
// The pid QEMU wrote, when the file holds one.
std::optional<int> read_pid_file(const RuntimePaths& p);

// logs/qemu.log and logs/serial.log move to .1 at each start; logs/ is made 0700.
void rotate_machine_logs(const std::string& machine_dir);

}  // namespace cvd
