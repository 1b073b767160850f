/*
 * Runs a program with its output going to a file and reads that file back line by line meanwhile.
 * follow_program loops in ticks: it drains new output, looks for the exit, then weighs the hooks
 * and the deadline. A file, unlike a pipe, needs no reader, so an abandoned program can go on
 * writing. The hooks run on the calling thread, which is blocked until the loop ends.
 */
#include "installs/followed_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/detached_process.hpp"

namespace cvd {

namespace {
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kKillAfter = std::chrono::seconds(2);
constexpr std::size_t kMaxLine = 64 * 1024;

// Splits what was read into lines; a line longer than kMaxLine is cut there.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        flush();
      } else if (partial_.size() < kMaxLine) {
        partial_.push_back(c);
      }
    }
  }
  void flush() {
    while (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (sink_) sink_(partial_);
    partial_.clear();
  }
  void finish() {
    if (!partial_.empty()) flush();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string partial_;
};

void drain(int fd, LineSplitter& lines) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At the end of a regular file read returns 0 rather than waiting; the offset stays, so the
    // next call picks up what was added since.
    if (n <= 0) return;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}
}  // namespace

FollowedOutcome follow_program(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                               std::chrono::milliseconds timeout, const FollowHooks& hooks) {
  FollowedOutcome out;
  if (argv.empty()) {
    out.error = "nothing to run";
    return out;
  }
  const int write_fd =
      ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (write_fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  const int read_fd = ::open(output_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (read_fd < 0) {
    out.error = std::strerror(errno);
    ::close(write_fd);
    return out;
  }
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto spawned = spawn_detached(argv[0], args, output_file.parent_path().string(), write_fd);
  ::close(write_fd);
  if (!spawned.ok()) {
    out.error = spawned.error();
    ::close(read_fd);
    return out;
  }
  out.started = true;
  const int pid = spawned.value().pid;
  const int pidfd = spawned.value().pidfd;
  LineSplitter lines(hooks.on_line);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> terminated_at;

  while (true) {
    // The pidfd turns readable on exit, so poll returns early then; otherwise a tick passes.
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kTick.count()));
    drain(read_fd, lines);
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has ended, leaving si_pid at 0, hence the
    // second test.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      // Takes what was written between the drain above and the exit.
      drain(read_fd, lines);
      lines.finish();
      if (info.si_code == CLD_EXITED) {
        out.exit_code = info.si_status;
      } else {
        out.signal = info.si_status;
      }
      break;
    }
    // The program is left running and gets no signal; only the descriptors are closed.
    if (hooks.abandon && hooks.abandon()) {
      out.abandoned = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // SIGTERM is sent once; from 2 seconds later SIGKILL follows at each tick until the exit is
    // seen. pid can't have been reused, as the process isn't reaped yet.
    if (!terminated_at && (now >= deadline || (hooks.stop && hooks.stop()))) {
      // A stop asked for before the deadline isn't a timeout, though it ends the program the same
      // way.
      out.timed_out = now >= deadline;
      ::kill(pid, SIGTERM);
      terminated_at = now;
    } else if (terminated_at && now - *terminated_at >= kKillAfter) {
      ::kill(pid, SIGKILL);
    }
  }
  ::close(pidfd);
  ::close(read_fd);
  return out;
}

}  // namespace cvd
