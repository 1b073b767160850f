#pragma once
// Runs a helper program (qemu-img, QEMU's help listings) to its end: argv as
// given, never a shell; stdin /dev/null; stdout and stderr read apart; the
// environment of core/child_environment.hpp. A
// cancelled run gets SIGTERM, then SIGKILL 2 s later. The child dies with the
// engine (PR_SET_PDEATHSIG): a killed engine leaves no qemu-img writing on.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvd {

struct ChildOptions {
  std::chrono::milliseconds timeout{0};              // 0: no deadline
  std::function<void(std::string_view)> on_stdout;   // each chunk as it arrives
  std::function<bool()> cancelled;                   // asked about ten times a second
};

struct ChildResult {
  bool started = false;
  std::string error;  // why it didn't start
  bool timed_out = false;
  bool cancelled = false;
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;     // at most 1 MiB each
  std::string err;
  bool ok() const { return started && !timed_out && !cancelled && exit_code == 0; }
  // The last non-blank line of stderr (or stdout), for a job's message.
  std::string last_line() const;
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// While one exists on a thread, run_child there reports each child it starts
// (its pid) and its end (0): a job records its child with it, so that the next
// engine can end one that a killed engine left running.
class ChildWatch {
 public:
  explicit ChildWatch(std::function<void(int pid)> report);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  static void report(int pid);

 private:
  std::function<void(int)> report_;
  ChildWatch* outer_;
};

}  // namespace cvd
