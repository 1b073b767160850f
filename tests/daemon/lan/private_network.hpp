#pragma once
// A network of the test's own: this process, the engine it starts and its clients move
// into a new network namespace, where other devices' addresses can be taken without
// touching the host's network (and the default port 8443 is free). As root that needs
// CAP_SYS_ADMIN; otherwise a user namespace maps the user to root inside.
//
// Inside, every address of 10.77.0.0/16 and of fd00:77::/32 is this computer's own
// (local routes on loopback), so a client may bind any of them as its source: one
// "device" per IPv4 address or per IPv6 /64, as the engine counts them.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace cvtest {

// Runs `ip -batch -` with `commands`; empty when all succeeded, else what ip said.
inline std::string run_ip(const std::vector<std::string>& commands) {
  std::string ip;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) {
      ip = p;
      break;
    }
  }
  if (ip.empty()) return "ip isn't installed (scripts/setup.sh installs iproute2)";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return "pipe failed";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> argv_s = {ip, "-batch", "-"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ip.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string script;
  for (const auto& c : commands) script += c + "\n";
  if (rc == 0) {
    std::size_t off = 0;
    while (off < script.size()) {
      const ssize_t n = ::write(in[1], script.data() + off, script.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return "ip didn't start: " + std::string(std::strerror(rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ip failed: " + said;
  return "";
}

namespace detail {
inline bool write_proc(const char* file, const std::string& text) {
  std::ofstream f(file);
  f << text;
  return static_cast<bool>(f.flush());
}

inline std::string unshare_network() {
  if (::unshare(CLONE_NEWNET) == 0) return "";
  // Not allowed as this user: a user namespace of our own gives the right inside it.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return "no network namespace of our own here (" + std::string(std::strerror(errno)) + ")";
  }
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return "the user namespace couldn't map this user";
  }
  return "";
}
}  // namespace detail

// Once per process, before any thread is started (a user namespace requires it).
// Empty when this process now runs in its own network; else why not.
inline const std::string& enter_private_network() {
  static const std::string why = [] {
    if (auto e = detail::unshare_network(); !e.empty()) return e;
    return run_ip({"link set lo up", "route add local 10.77.0.0/16 dev lo", "route add local fd00:77::/32 dev lo"});
  }();
  return why;
}

// A network interface that isn't loopback, with `ula` (an address of fd00::/8) as its
// only address: how another device on an IPv6-only network reaches this computer.
inline std::string add_ula_interface(const std::string& ula) {
  return run_ip({"link add cvula0 type veth peer name cvula1", "link set cvula0 up", "link set cvula1 up",
                 "addr add " + ula + "/64 dev cvula0 nodad"});
}

}  // namespace cvtest

// Skips the test (with the reason) where no private network can be made.
#define CV_NEED_PRIVATE_NETWORK()                                                          \
  do {                                                                                     \
    if (const std::string& cv_why = ::cvtest::enter_private_network(); !cv_why.empty()) { \
      GTEST_SKIP() << cv_why;                                                              \
    }                                                                                      \
  } while (0)
