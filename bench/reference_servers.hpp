#pragma once
// The programs the engine's figures are compared with, run by the benchmarks on the same
// machine: nginx serving fixed files, and websockify bridging WebSockets to a unix socket.
// Both are Debian packages that bench/setup.sh installs. Also: percentiles of samples and
// the processor time of a process (and of its children, for websockify's per-connection
// processes).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// With `new_session` the child runs in a session of its own (setsid), as a program
// started from a terminal, or a QEMU started by the engine, does; the scheduler then
// weighs it as its own group (autogroup), not as part of the benchmark's.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& log, bool new_session = false) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Processor seconds of a process (all threads), and with `tree` of its live descendants too.
// With `waited` the processor time of the children it has waited for is added (a
// helper such as qemu-img that ran and ended).
inline double own_cpu_seconds(const fs::path& stat_file, pid_t* ppid = nullptr, bool waited = false) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() < 15) return -1;
  if (ppid) *ppid = static_cast<pid_t>(std::stol(f[1]));
  unsigned long long ticks = std::stoull(f[11]) + std::stoull(f[12]);
  if (waited) ticks += std::stoull(f[13]) + std::stoull(f[14]);
  return static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK);
}

inline double cpu_seconds(pid_t pid, bool tree = false) {
  const auto read_stat = [](const fs::path& file, pid_t* ppid) { return own_cpu_seconds(file, ppid); };
  double total = std::max(0.0, read_stat("/proc/" + std::to_string(pid) + "/stat", nullptr));
  if (!tree) return total;
  std::map<pid_t, std::vector<std::pair<pid_t, double>>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t ppid = 0;
    const double s = read_stat(e.path() / "stat", &ppid);
    if (s >= 0) children[ppid].push_back({static_cast<pid_t>(std::stol(name)), s});
  }
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [child, s] : children[p]) {
      total += s;
      todo.push_back(child);
    }
  }
  return total;
}

// The q-quantile (0…1) of the samples, in their unit.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// A child process that ends with the object (SIGTERM, then SIGKILL after 5 s).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// nginx serving `files` (paths below "/" → bodies) as application/json with
// Cache-Control no-store, keep-alive, no access log, `workers` worker processes.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::map<std::string, std::string>& files, int workers = 2) : dir_(dir) {
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    for (const auto& [path, body] : files) {
      fs::create_directories((dir / "www" / path).parent_path());
      std::ofstream(dir / "www" / path, std::ios::binary) << body;
    }
    port_ = free_loopback_port();
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers << ";\n"
        << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 120s;\n  keepalive_requests 1000000000;\n"
        << "  client_body_temp_path " << d << "/tmp;\n  default_type application/json;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
        << "    location / { add_header Cache-Control no-store; }\n  }\n}\n";
    child_ = Child(spawn({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, dir / "nginx.log"));
    ok_ = child_.pid() > 0 && wait_for_port(port_, std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  Child child_;
  bool ok_ = false;
};

// websockify on 127.0.0.1 bridging each WebSocket to the unix socket `target`.
class Websockify {
 public:
  Websockify(const fs::path& dir, const std::string& target) {
    fs::create_directories(dir);
    port_ = free_loopback_port();
    child_ = Child(spawn({"websockify", "127.0.0.1:" + std::to_string(port_), "--unix-target=" + target},
                         dir / "websockify.log"));
    ok_ = child_.pid() > 0 && wait_for_port(port_, std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  std::uint16_t port_ = 0;
  Child child_;
  bool ok_ = false;
};

}  // namespace bench
