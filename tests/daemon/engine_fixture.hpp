#pragma once
// Starts the real corrivan-engine on a private temporary root and talks to it over
// loopback. Every engine test program includes it (its clients are in cv_test_clients):
//
//   cvtest::EngineRoot root;                       // mkdtemp; HOME, XDG_*, CORRIVAN_RUN_DIR inside
//   cvtest::EngineProcess engine(root);            // spawns `corrivan-engine-test --background`
//                                                  // (the engine with the test seams)
//   ASSERT_TRUE(engine.wait_ready());              // inotify on engine.json naming our child
//   auto r = engine.get("api/host");               // r.status, r.body, r.json()
//   auto ws = engine.open_websocket("api/events"); // ws.refused_status / ws.read_text(deadline)
//
// Every wait is a predicate with a deadline; the destructor sends SIGTERM, waits up to
// 30 s, then SIGKILLs. EngineRoot ends every process still naming its folder (the
// machines an engine leaves running by design) and removes the folder when it goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/test_root.hpp"

extern char** environ;

namespace cvtest {

// Runs a program from PATH with its output discarded; its exit status, or -1.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A private root with the folders an engine uses. Removed on destruction.
struct EngineRoot {
  EngineRoot() {
    path = make_test_root("engine");
    fs::create_directories(home());
    fs::create_directories(config_home());
    fs::create_directories(data_home());
    fs::create_directories(cache_home());
    fs::create_directories(state_home());
  }
  ~EngineRoot() {
    // An engine leaves its machines running when it stops; nothing of a test outlives it.
    kill_processes_mentioning(path);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  EngineRoot(const EngineRoot&) = delete;
  EngineRoot& operator=(const EngineRoot&) = delete;

  fs::path home() const { return path / "home"; }
  fs::path config_home() const { return path / "config"; }
  fs::path data_home() const { return path / "data"; }
  fs::path cache_home() const { return path / "cache"; }
  fs::path state_home() const { return path / "state"; }
  fs::path run_dir() const { return path / "run"; }
  fs::path handoff() const { return run_dir() / "engine.json"; }
  fs::path settings_file() const { return config_home() / "corrivan" / "settings.json"; }
  fs::path jobs_file() const { return state_home() / "corrivan" / "jobs.json"; }

  fs::path path;
};

struct HttpReply {
  unsigned status = 0;  // 0: no reply (transport failure, see `error`)
  std::string body;
  std::string content_type;
  std::string cache_control;
  std::string error;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One keep-alive HTTP connection to the engine (sync Beast; with set_deadline, each
// exchange has a deadline). The member functions of this and WebSocketClient are
// compiled once, in tests/support/engine_clients.cpp: instantiating Beast's
// templates in every test program cost more than the rest of this header.
class HttpConnection {
 public:
  HttpConnection(std::uint16_t port, std::string token);
  ~HttpConnection();

  // Gives each later exchange (connect, request, reply) at most `d`; one that does not
  // finish in time reads as status 0 with error "timed out", and the connection closes.
  void set_deadline(std::chrono::milliseconds d) { deadline_ = d; }

  HttpReply send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                 const std::map<std::string, std::string>& headers = {}, bool with_token = true);

  bool is_open() const;
  void close();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;

  void connect();
  Request request_for(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                      const std::map<std::string, std::string>& headers, bool with_token) const;
  HttpReply reply_from(Parser& parser);
  // Connects when needed, writes, reads the reply; why not, when it failed or took too long.
  std::optional<std::string> exchange_within(std::chrono::milliseconds deadline, Request& req,
                                             boost::beast::flat_buffer& buffer, Parser& parser);

  std::optional<std::chrono::milliseconds> deadline_;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::uint16_t port_;
  std::string token_;
};

// A WebSocket client (sync Beast). A refused upgrade leaves `refused_status` and `refused_body`.
class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  bool connect(std::uint16_t port, const std::string& path, const std::optional<std::string>& token,
               const std::optional<std::string>& subprotocol = {});

  // The next message (text, or binary bytes as sent), or nothing after `deadline` (or
  // when the stream ends). After a time-out the stream is given up (`timed_out`): no more reads.
  std::optional<std::string> read_text(std::chrono::milliseconds deadline = 10s);

  void write_binary(const std::string& bytes);

  // Reads until the stream ends; the close code, or 0 when it ended otherwise or not in time.
  unsigned short wait_closed(std::chrono::milliseconds per_read = 10s);

  unsigned short close_code() const;

  unsigned refused_status = 0;
  std::string refused_body;
  std::string chosen_subprotocol;
  std::string error;
  boost::system::error_code last_error;  // why the last read ended without a message
  bool timed_out = false;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// An executable shell script (0700), e.g. a fake tool put first on the engine's PATH.
inline void write_script(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms::owner_all);
}

// True once `pid` holds an open descriptor on `file` (a waiting engine holds engine.lock).
inline bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

// Polls `done` every 20 ms until it holds or `deadline` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The tiny test machine: no disk, 64 MiB, TCG, std display with VNC.
inline nlohmann::json tiny_machine(const std::string& name, const std::string& uuid) {
  return {{"name", name},
          {"uuid", uuid},
          {"arch", "x86_64"},
          {"memory_mib", 64},
          {"machine", "pc"},
          {"accel", {{"mode", "explicit"}, {"list", {"tcg"}}}},
          {"cpu", {{"sockets", 1}, {"cores", 1}, {"threads", 1}, {"model", "qemu64"}}},
          {"display", {{"device", "std"}, {"vnc", true}}}};
}

// Puts a machine folder into the engine's library under `data_home` (XDG_DATA_HOME).
inline void write_machine(const fs::path& data_home, const std::string& id, const nlohmann::json& config) {
  fs::path dir = data_home / "corrivan" / "vms" / id;
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << config.dump();
}
inline void write_machine(const EngineRoot& root, const std::string& id, const nlohmann::json& config) {
  write_machine(root.data_home(), id, config);
}

struct EngineOptions {
  std::map<std::string, std::string> env;  // extra or overriding variables
  std::vector<std::string> args = {"--background"};
  bool shipped = false;  // the engine as shipped, without the test engine's seams
};

// This process's environment with the root's home, XDG folders and run folder,
// and no engine named by the environment: for programs started on the root.
inline std::map<std::string, std::string> root_environment(const EngineRoot& root) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("XDG_RUNTIME_DIR");
  env.erase("CORRIVAN_ENGINE_URL");
  env["HOME"] = root.home().string();
  env["XDG_CONFIG_HOME"] = root.config_home().string();
  env["XDG_DATA_HOME"] = root.data_home().string();
  env["XDG_CACHE_HOME"] = root.cache_home().string();
  env["XDG_STATE_HOME"] = root.state_home().string();
  env["CORRIVAN_RUN_DIR"] = root.run_dir().string();
  return env;
}

class EngineProcess {
 public:
  explicit EngineProcess(const EngineRoot& root, EngineOptions options = {}) : root_(root) {
    std::error_code ec;
    fs::create_directories(root.run_dir(), ec);
    fs::permissions(root.run_dir(), fs::perms::owner_all, ec);
    std::map<std::string, std::string> env = root_environment(root);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string program =
        std::string(CORRIVAN_BIN_DIR) + (options.shipped ? "/corrivan-engine" : "/corrivan-engine-test");
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    log_path_ = root.path / ("engine-" + std::to_string(++counter()) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~EngineProcess() {
    if (pid_ <= 0 || exit_status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(30s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& log_path() const { return log_path_; }
  std::string log() const { return read_text_file(log_path_); }

  // Waits (inotify, with a deadline) until engine.json names this child; reads url and token.
  bool wait_ready(std::chrono::milliseconds deadline = 20s) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, root_.run_dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool ready = false;
    while (!(ready = read_handoff())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || exited()) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
    return ready;
  }

  // The exit status once the child ended within `deadline` (pidfd), else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline) {
    if (exit_status_) return exit_status_;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  bool exited() {
    if (exit_status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  void signal(int signo) { ::kill(pid_, signo); }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }

  HttpConnection& http() {
    if (!conn_) conn_.emplace(port_, token_);
    return *conn_;
  }
  HttpReply get(const std::string& path) { return http().send("GET", path); }
  HttpReply post(const std::string& path, const std::optional<std::string>& body = {}) {
    return http().send("POST", path, body);
  }
  HttpReply put(const std::string& path, const std::string& body) { return http().send("PUT", path, body); }
  HttpReply del(const std::string& path) { return http().send("DELETE", path); }

  std::unique_ptr<WebSocketClient> open_websocket(const std::string& path, std::optional<std::string> token = {},
                                                  const std::optional<std::string>& subprotocol = {}) {
    auto ws = std::make_unique<WebSocketClient>();
    ws->connect(port_, path, token ? token : std::optional<std::string>(token_), subprotocol);
    return ws;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  bool read_handoff() {
    const auto doc = nlohmann::json::parse(read_text_file(root_.handoff()), nullptr, false);
    if (!doc.is_object() || doc.value("pid", -1) != pid_) return false;
    url_ = doc.value("url", "");
    token_ = doc.value("token", "");
    const auto colon = url_.rfind(':');
    port_ = static_cast<std::uint16_t>(std::atoi(url_.c_str() + colon + 1));
    return port_ != 0;
  }

  const EngineRoot& root_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_status_;
  fs::path log_path_;
  std::string url_, token_;
  std::uint16_t port_ = 0;
  std::optional<HttpConnection> conn_;
};

// Asks for a job until it has finished (neither queued nor running); nothing after `deadline`.
inline std::optional<nlohmann::json> wait_job_finished(EngineProcess& engine, const std::string& id,
                                                       std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const auto job = engine.get("api/jobs/" + id).json();
    const std::string state = job.is_object() ? job.value("state", "") : "";
    if (!state.empty() && state != "queued" && state != "running") return job;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

}  // namespace cvtest
