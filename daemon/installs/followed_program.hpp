#pragma once
// A long-running helper followed line by line, e.g. the QEMU install through pkexec.
// Unlike run_program, its output goes to a file and it runs in a session of its own:
// a package manager must never be cut off halfway because the engine ended.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvd {

struct FollowedOutcome {
  bool started = false;    // false: `error` says why
  bool timed_out = false;  // killed at the deadline
  bool abandoned = false;  // left running because `abandon` said so
  int exit_code = -1;      // -1 when it ended by a signal
  int signal = 0;
  std::string error;
};

struct FollowHooks {
  std::function<void(std::string_view line)> on_line;  // each line of output, without its end
  std::function<bool()> stop;     // true: SIGTERM it (SIGKILL 2 s later)
  std::function<bool()> abandon;  // true: stop following, leave it running
};

// Runs argv (argv[0] an absolute path; stdin /dev/null) with stdout and stderr appended
// to `output_file` (made 0600, emptied first), until it exits or `timeout` passes.
FollowedOutcome follow_program(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                               std::chrono::milliseconds timeout, const FollowHooks& hooks);

}  // namespace cvd
