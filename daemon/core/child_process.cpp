/*
 * Runs one helper program and collects its output while the calling thread waits. run_child()
 * makes the pipes, has the child forked and exec'd, then loops over poll, reading both streams and
 * checking the deadline and the cancel callback. The loop ends when both pipes reach end of file,
 * and only then is the child reaped. A watch set on the same thread hears the pid after a
 * successful start and 0 after the reaping.
 */
#include "core/child_process.hpp"

#include "core/child_environment.hpp"

#include <cerrno>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace cvd {

namespace {
constexpr std::size_t kKeepBytes = 1u << 20;
using Clock = std::chrono::steady_clock;

// Output past the limit is dropped but still read by the caller, as a child facing a full pipe
// would block and never finish.
void keep(std::string& into, const char* data, std::size_t n) {
  if (into.size() < kKeepBytes) into.append(data, std::min(n, kKeepBytes - into.size()));
}

thread_local ChildWatch* current_watch = nullptr;

// fork, then only async-signal-safe calls until exec: the engine has other threads.
// The child asks for SIGKILL when the thread that started it ends (with it, the
// engine); an engine already gone by then is checked for once the request holds.
pid_t spawn_dying_with_parent(char* const* args, char* const* envp, int out_fd, int err_fd, int* error) {
  // Taken before the fork: if the child then sees another parent, the engine ended before the
  // death signal was requested, and the child must leave by itself.
  const pid_t parent = ::getpid();
  int report[2];
  // Tells a failed exec from a successful one: success closes the child's end, so the parent reads
  // 0 bytes, while a failure sends the errno through it.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset here;
    // otherwise the helper could miss SIGTERM or keep writing to a closed pipe.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Sockets of the engine aren't close-on-exec everywhere: none reach the child.
    // The report pipe stays open (it is close-on-exec) until the exec succeeds.
    for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
    ::syscall(SYS_close_range, report[1] + 1, ~0u, 0);
    ::execve(args[0], args, envp);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means the child never became the program. It is reaped here, because the caller
  // gets -1 and has no pid to wait for.
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = e;
    return -1;
  }
  return pid;
}
}  // namespace

// Watches nest per thread: the newest one gets the reports, and its destructor puts the outer one
// back, so they must be destroyed in reverse order on the thread that made them.
ChildWatch::ChildWatch(std::function<void(int)> report) : report_(std::move(report)), outer_(current_watch) {
  current_watch = this;
}

ChildWatch::~ChildWatch() { current_watch = outer_; }

void ChildWatch::report(int pid) {
  if (current_watch && current_watch->report_) current_watch->report_(pid);
}

std::string ChildResult::last_line() const {
  for (const std::string* text : {&err, &out}) {
    std::size_t end = text->size();
    while (end > 0) {
      // Walks backwards line by line: for "a\nb\n" the first pass finds an empty line after index
      // 3, the second starts at index 2 and returns "b".
      std::size_t start = text->find_last_of("\r\n", end - 1);
      std::size_t from = start == std::string::npos ? 0 : start + 1;
      std::string line = text->substr(from, end - from);
      if (line.find_first_not_of(" \t") != std::string::npos) {
        // qemu-img prefixes its messages with its own name.
        if (line.rfind("qemu-img: ", 0) == 0) line.erase(0, 10);
        return line;
      }
      if (start == std::string::npos) break;
      end = start;
    }
  }
  return "";
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult r;
  if (argv.empty()) {
    r.error = "nothing to run";
    return r;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = 0;
  const ChildEnvironment env;
  // The write ends are closed in the parent right after this; while it held them, the reads below
  // would never see end of file.
  const pid_t pid = spawn_dying_with_parent(args.data(), env.envp(), out_pipe[1], err_pipe[1], &rc);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.error = std::strerror(rc);
    return r;
  }
  r.started = true;
  ChildWatch::report(pid);
  const auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  std::optional<Clock::time_point> kill_at;  // set once SIGTERM was sent
  bool out_open = true, err_open = true;
  char buf[16384];
  // A child that closes both streams early leaves this loop while still running; the wait below
  // then has no deadline.
  while (out_open || err_open) {
    if (!kill_at) {
      bool stop = false;
      if (Clock::now() >= deadline) {
        r.timed_out = true;
        stop = true;
      } else if (options.cancelled && options.cancelled()) {
        r.cancelled = true;
        stop = true;
      }
      if (stop) {
        ::kill(pid, SIGTERM);
        kill_at = Clock::now() + std::chrono::seconds(2);
      }
    } else if (Clock::now() >= *kill_at) {
      ::kill(pid, SIGKILL);
      // The far-off time keeps SIGKILL from being sent again on later rounds.
      kill_at = Clock::time_point::max();
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    // Wakes at least every 100 ms even when the child is silent, so that the deadline and
    // cancellation are noticed.
    int ready = ::poll(fds, n, 100);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Compared by descriptor, not index: once stdout has closed, stderr moves to slot 0.
      bool is_out = fds[i].fd == out_pipe[0];
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      if (is_out) {
        keep(r.out, buf, static_cast<std::size_t>(got));
        // The callback gets every chunk in full, also those past the limit on the kept text.
        if (options.on_stdout) options.on_stdout(std::string_view(buf, static_cast<std::size_t>(got)));
      } else {
        keep(r.err, buf, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Reported only after the reaping, so a recorded pid is not cleared while the child may still
  // exist.
  ChildWatch::report(0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace cvd
