/*
 * Announces a .local name by running avahi-publish as a child process and reading its output.
 * announce() replaces a running announcement, and a reader thread passes the established name to
 * the callback, then an empty one when the child has ended. One mutex guards the process and
 * thread state across announce() and stop().
 */
#include "lan/mdns_announcer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/child_environment.hpp"
#include "core/find_program.hpp"
#include "core/log.hpp"
#include "core/host_label.hpp"


namespace cvd {

namespace {
// Forks and runs argv with stdout and stderr on `out_fd`. The child gets SIGTERM when
// the engine ends, even killed: a stale announcement would hold the name.
pid_t spawn_tied(const std::vector<std::string>& argv, int out_fd) {
  // Arguments and environment are built before the fork, because allocating memory in the child
  // could hang on a lock another thread held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const ChildEnvironment env;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The engine may have died before the death signal was armed, and then none would come; a
  // changed parent reveals that.
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(out_fd, 2);
  ::syscall(SYS_close_range, 3, ~0U, 0);
  // A blocked signal stays blocked across exec, so the mask is emptied or SIGTERM might not end
  // the child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(args[0], args.data(), env.envp());
  ::_exit(127);
}
}  // namespace

// Takes the quoted part of the line: "Established under name 'desk.local'." gives desk.local. A
// line without the marker or closing quote, or with an invalid label, gives "".
std::string established_name(const std::string& line) {
  const std::string marker = "Established under name '";
  const auto at = line.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  const auto end = line.find('\'', start);
  if (end == std::string::npos) return "";
  const std::string name = line.substr(start, end - start);
  // Only a name of labels is shown and put in addresses.
  std::string rest = name;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    if (!is_host_label(rest.substr(0, dot))) return "";
    rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
  }
  return name;
}

// The callback runs on the reader thread and must not call announce() or stop(), which hold the
// mutex while joining that thread.
MdnsAnnouncer::MdnsAnnouncer(std::function<void(const std::string&)> on_change) : on_change_(std::move(on_change)) {}

MdnsAnnouncer::~MdnsAnnouncer() { stop(); }

void MdnsAnnouncer::announce(const std::string& label, const std::string& address) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && label == label_ && address == address_) return;
  stop_locked();
  const auto program = find_program("avahi-publish");
  if (!program || address.empty()) return;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  // The label is one RFC 1123 label and goes as one argument: nothing it holds can
  // become an option or a second name.
  const pid_t pid = spawn_tied({*program, "-a", "-R", label + ".local", address}, pipefd[1]);
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return;
  }
  pid_ = pid;
  // The reader reaps the child, after which its number may be reused. A pidfd keeps meaning this
  // process, so a late SIGTERM can't hit another.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  label_ = label;
  address_ = address;
  log_info("lan", "announcing " + label + ".local for " + address);
  reader_ = std::thread([this, fd = pipefd[0], pid] {
    std::string pending;
    char buf[1024];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end mid-line or bring several lines; the unfinished rest waits in `pending`.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (const std::string name = established_name(line); !name.empty()) {
          on_change_(name);
        } else if (!line.empty()) {
          log_warn("lan", "avahi-publish: " + line.substr(0, 200));
        }
      }
      if (pending.size() > 4096) pending.clear();
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    on_change_("");
  });
}

void MdnsAnnouncer::stop() {
  std::lock_guard lock(mu_);
  stop_locked();
}

void MdnsAnnouncer::stop_locked() {
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
  // Joined before the fields are reset, so the old announcement's empty name is delivered before a
  // new one starts.
  if (reader_.joinable()) reader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  label_.clear();
  address_.clear();
}

}  // namespace cvd
