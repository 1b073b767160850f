#pragma once
// Starting a program in a session of its own: QEMU, so it outlives the engine, and
// the helpers the engine follows through a pidfd.

#include "engine/result.hpp"

#include <string>
#include <vector>

namespace cvd {

struct SpawnedProcess {
  int pid = -1;
  int pidfd = -1;  // owned by the caller
};

// stdin /dev/null, stdout and stderr on `log_fd`, no other descriptors,
// working folder `cwd`, the environment of core/child_environment.hpp.
cv::Result<SpawnedProcess, std::string> spawn_detached(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd, int log_fd);

// A pidfd for a process that is not our child (a re-attached machine).
int open_pidfd(int pid);

// How a process ended; `known` is false for processes that were not our children.
struct ExitInfo {
  bool known = false;
  bool clean = false;  // exit status 0
  std::string how;     // "exit status 1", "signal 9"
};

// True once the process behind the pidfd has exited; our own children are
// reaped here and `info` says how they ended.
bool pidfd_exited(int pidfd, bool own_child, ExitInfo* info);

}  // namespace cvd
