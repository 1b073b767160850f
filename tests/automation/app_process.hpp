#pragma once
// The application run as its own process in an automation mode, against an
// engine the engine fixture started: standard output is read line by line
// with deadlines, standard error goes to a file kept for failure messages.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "daemon/engine_fixture.hpp"

namespace cvtest {

// A small cloud image in the library before the engine starts: its name makes
// it one for x86_64, the one the wizard's sample values pick.
inline bool add_cloud_image(const EngineRoot& root) {
  const fs::path images = root.data_home() / "corrivan" / "images";
  fs::create_directories(images);
  const std::string line = "qemu-img create -q -f qcow2 '" + (images / "tiny-cloud-amd64.qcow2").string() + "' 64M";
  return std::system(line.c_str()) == 0;
}

class AppProcess {
 public:
  AppProcess(const EngineRoot& root, const EngineProcess& engine, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = root_environment(root);
    for (const char* name : {"CORRIVAN_SNAPSHOT_VM", "CORRIVAN_SNAPSHOT_STOPPED", "CORRIVAN_SNAPSHOT_WARMUP"})
      env.erase(name);
    env["CORRIVAN_ENGINE_URL"] = engine.url();
    env["CORRIVAN_ENGINE_TOKEN"] = engine.token();
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = {std::string(CORRIVAN_BIN_DIR) + "/corrivan"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    stderr_path_ = root.path / "app-stderr.log";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(20s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  std::string stderr_text() const { return read_text_file(stderr_path_); }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // The next line of standard output; none at the end of output or after the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = 120s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0)
        eof_ = true;
      else
        pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one equals `wanted` (true) or output ends or the deadline passes.
  bool read_until(const std::string& wanted, std::chrono::milliseconds deadline = 120s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
      if (!line) return false;
      if (*line == wanted) return true;
    }
  }

  // Every remaining line up to the end of output.
  void read_all(std::chrono::milliseconds deadline = 300s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
      if (std::chrono::steady_clock::now() >= end) break;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string transcript() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
  fs::path stderr_path_;
  std::optional<int> status_;
};

// Width and height of a PNG file; none when it cannot be read.
inline std::optional<std::pair<int, int>> png_size(const fs::path& file) {
  int width = 0, height = 0;
  if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return std::nullopt;
  return std::make_pair(width, height);
}

}  // namespace cvtest
