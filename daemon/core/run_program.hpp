#pragma once
// Runs a program to completion with a deadline: argv as given (no shell), stdin from
// /dev/null, stdout and then stderr captured. Ended at the deadline (SIGTERM, SIGKILL 2 s later).

#include <chrono>
#include <string>
#include <vector>

namespace cvd {

struct ProgramOutcome {
  bool started = false;      // false: `error` says why (exec failed, no such file)
  bool timed_out = false;
  int exit_code = -1;        // -1 when killed by a signal
  std::string output;        // at most 1 MiB
  std::string error;
};

ProgramOutcome run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace cvd
