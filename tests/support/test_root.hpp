#pragma once
// Temporary folders of a test and the processes that mention them. Every folder a
// test starts programs in is named "corrivan-test-{build tag}-{test pid}-{what}-XXXXXX"
// under the temporary directory, so that the suite's clean-up step
// (tests/support/clean_roots.sh) can tell the folders a crashed test left behind
// (their pid is gone) from those of a test still running, and this build's from
// another checkout's.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef CORRIVAN_TEST_TAG
#define CORRIVAN_TEST_TAG "untagged"
#endif

namespace cvtest {

// A new folder "corrivan-test-{tag}-{pid}-{what}-XXXXXX" under `base` (the
// temporary directory by default); empty when it cannot be made.
inline std::filesystem::path make_test_root(const std::string& what,
                                            const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
  std::string tmpl = (base / ("corrivan-test-" + std::string(CORRIVAN_TEST_TAG) + "-" + std::to_string(::getpid()) +
                              "-" + what + "-XXXXXX"))
                         .string();
  const char* made = ::mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

inline std::string read_proc_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Alive and not a zombie.
inline bool pid_alive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every live process other than this one whose command line mentions `root` and,
// when `program` is not empty, also `program`; without `program`, also every one
// whose environment names `root` (a helper an engine started, say).
inline std::vector<int> pids_mentioning(const std::filesystem::path& root, const std::string& program = {}) {
  std::vector<int> pids;
  if (root.empty()) return pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string cmd = read_proc_file(it->path() / "cmdline");
    if (!program.empty()) {
      if (cmd.find(root.string()) == std::string::npos || cmd.find(program) == std::string::npos) continue;
    } else if (cmd.find(root.string()) == std::string::npos &&
               read_proc_file(it->path() / "environ").find(root.string()) == std::string::npos) {
      continue;
    }
    if (pid_alive(pid)) pids.push_back(pid);
  }
  return pids;
}

// Kills every process of `pids_mentioning(root, program)` and waits (up to 10 s)
// until they are gone; returns how many were alive.
inline int kill_processes_mentioning(const std::filesystem::path& root, const std::string& program = {}) {
  using namespace std::chrono_literals;
  const auto pids = pids_mentioning(root, program);
  // A pidfd taken before the signal becomes readable once its process has ended.
  std::vector<pollfd> ends;
  for (int pid : pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGKILL);
    if (fd >= 0) ends.push_back({fd, POLLIN, 0});
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (pollfd& p : ends) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    ::close(p.fd);
  }
  return static_cast<int>(pids.size());
}

}  // namespace cvtest
