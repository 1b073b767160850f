// Linked into every benchmark program. The program becomes the reaper of whatever its
// children leave behind (a QEMU outlives the engine that started it, by design), and
// when it ends, every descendant still running is named on standard error and stopped
// (SIGTERM, then SIGKILL), and the exit status says so. A benchmark must stop what it
// started itself; this catches the one that forgets, before it skews the next one's
// figures.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Live descendants of this process (zombies left out), with their command lines.
std::map<pid_t, std::string> descendants() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> command;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (state == 'Z') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parent[pid] = ppid;
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    for (char& c : line)
      if (c == '\0') c = ' ';
    command[pid] = line.substr(0, 160);
  }
  std::map<pid_t, std::string> out;
  const pid_t self = ::getpid();
  for (const auto& [pid, ppid] : parent) {
    pid_t p = ppid;
    for (int depth = 0; p > 1 && depth < 64; ++depth) {
      if (p == self) {
        out[pid] = command[pid];
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return out;
}

void reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Stops what is left; the number of processes it had to stop.
int sweep() {
  int stopped = 0;
  // An engine stopped here leaves its machines running, which then become ours: so
  // several passes.
  for (int pass = 0; pass < 4; ++pass) {
    reap();
    auto left = descendants();
    if (left.empty()) break;
    for (const auto& [pid, cmd] : left) {
      std::fprintf(stderr, "benchmark left running: pid %d %s\n", pid, cmd.c_str());
      ::kill(pid, SIGTERM);
      ++stopped;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!descendants().empty() && std::chrono::steady_clock::now() < end) {
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [pid, cmd] : descendants()) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reap();
  return stopped;
}

void at_exit() {
  if (sweep() > 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "benchmark: it did not stop everything it started\n");
    _exit(3);
  }
}

void on_signal(int sig) {
  sweep();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

__attribute__((constructor(101))) void install_guard() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atexit(at_exit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) ::signal(sig, on_signal);
}

}  // namespace
