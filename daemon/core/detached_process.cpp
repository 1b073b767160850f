/*
 * Starts programs that may outlive the engine and tells when they have ended. spawn_detached()
 * returns a pid with a pidfd, and pidfd_exited() polls that descriptor without blocking. A process
 * adopted through open_pidfd() can be followed the same way, but without learning how it ended.
 */
#include "core/detached_process.hpp"

#include "core/child_environment.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace cvd {

int open_pidfd(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

cv::Result<SpawnedProcess, std::string> spawn_detached(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd, int log_fd) {
  // One spawn at a time: descriptors opened meanwhile by other threads must not
  // leak into the child between the file actions and exec.
  static std::mutex spawn_mutex;
  std::lock_guard lock(spawn_mutex);

  const ChildEnvironment env;

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_store is complete, since a later insertion could move the
  // strings.
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Actions run in the order added: log_fd must be copied to 1 and 2 before everything from 3 up
  // is closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The new session keeps the program out of the engine's process group and terminal, so a Ctrl-C
  // there doesn't reach it. Signal mask and handlers go back to defaults, as blocked and ignored
  // signals would otherwise be inherited.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return cv::make_error(std::string(std::strerror(rc)));

  int pidfd = open_pidfd(pid);
  // Without a pidfd the caller couldn't follow the program, so it is killed and reaped instead of
  // being left running behind a reported error.
  if (pidfd < 0) {
    std::string why = std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return cv::make_error("pidfd_open: " + why);
  }
  return SpawnedProcess{pid, pidfd};
}

bool pidfd_exited(int pidfd, bool own_child, ExitInfo* out) {
  if (own_child) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      // With WNOHANG, waitid also succeeds when nothing has ended yet; the zeroed si_pid is what
      // tells the two apart.
      if (info.si_pid == 0) return false;
      if (out) {
        out->known = true;
        bool exited = info.si_code == CLD_EXITED;
        out->clean = exited && info.si_status == 0;
        out->how = (exited ? "exit status " : "signal ") + std::to_string(info.si_status);
      }
      return true;
    }
    // ECHILD: reaped elsewhere; fall back to readability below.
  }
  pollfd p{pidfd, POLLIN, 0};
  // Readable means exited, but not how, so `out` stays untouched. A repeated call for a child
  // already reaped ends up here too.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace cvd
