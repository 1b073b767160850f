#pragma once
// The real `corrivan` program started as a user starts it: on a private root, with no
// engine named by the environment, so it finds no engine and starts its own (the
// corrivan-engine beside it). Nothing of the benchmark is built into it: its frames are
// seen through the frame probe (bench/support/frame_probe.cpp, loaded with LD_PRELOAD),
// its processor time and memory through /proc. The object stops the program, then the
// engine the program started, then any QEMU under the root.
//
//   cvtest::EngineRoot root;
//   cvbench::RealAppOptions options;
//   options.probe_texts = {"Machine 0"};
//   cvbench::RealApp app(root, options);
//   app.wait_probe([](const cvbench::ProbeLine& l) { return l.kind == "shown"; }, 60s);

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/daemon/engine_fixture.hpp"

namespace cvbench {

namespace fs = std::filesystem;

inline long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One line of the probe's file: "paint", "shown" or "seen" (with the text), "stall"
// (with how late, in nanoseconds), "at" (with the text's place on the X screen) or
// "absent"; `at` is CLOCK_MONOTONIC in nanoseconds.
struct ProbeLine {
  std::string kind;
  long long at = 0;
  long long late_ns = 0;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

struct RealAppOptions {
  std::vector<std::string> args;         // after the program name
  std::vector<std::string> probe_texts;  // "shown" at the first frame drawing one of these labels
  int stall_probe_ms = 0;                // stall lines for this long after the first frame
  std::map<std::string, std::string> env;
  std::string program = program_dir() + "/corrivan";  // or the hello window

  // Where `corrivan` and the engine beside it are: CVBENCH_PROGRAM_DIR when set (another
  // build of the program, to compare with, say the one before a change), else this build's.
  static std::string program_dir() {
    const char* dir = std::getenv("CVBENCH_PROGRAM_DIR");
    return dir && *dir ? dir : CORRIVAN_BIN_DIR;
  }
};

// Processor seconds (user + system, all threads) of a live process; -1 when gone.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm…:" figure of /proc/<pid>/status in KiB (VmHWM: peak resident size); -1 when gone.
inline long process_status_kib(pid_t pid, const std::string& key = "VmHWM:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (in >> name) {
    if (name == key) {
      long v = -1;
      in >> v;
      return v;
    }
    std::getline(in, name);
  }
  return -1;
}

// Sends SIGTERM and waits for `pid` to be gone (reaping it when it is our child), then
// SIGKILL. Works for processes that are not our children too.
inline void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return;
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  auto gone = [pid] {
    ::waitpid(pid, nullptr, WNOHANG);
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
  };
  while (!gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!gone()) {
    ::kill(pid, SIGKILL);
    while (!gone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::waitpid(pid, nullptr, WNOHANG);
}

class RealApp {
 public:
  RealApp(const cvtest::EngineRoot& root, RealAppOptions options = {}) : root_(root) {
    std::error_code ec;
    fs::create_directories(root.run_dir(), ec);
    fs::permissions(root.run_dir(), fs::perms::owner_all, ec);
    probe_path_ = root.path / ("probe-" + std::to_string(++counter()) + ".txt");
    control_path_ = root.path / ("probe-control-" + std::to_string(counter()) + ".txt");
    std::map<std::string, std::string> env = cvtest::root_environment(root);
    env.erase("CORRIVAN_ENGINE_TOKEN");
    env.erase("CORRIVAN_ENGINE");
    env["LD_PRELOAD"] = std::string(CORRIVAN_BIN_DIR) + "/libbench_frame_probe.so";
    env["CVBENCH_PROBE"] = probe_path_.string();
    env["CVBENCH_PROBE_CONTROL"] = control_path_.string();
    std::string texts;
    for (const auto& t : options.probe_texts) texts += t + "\n";
    if (!texts.empty()) env["CVBENCH_PROBE_TEXTS"] = texts;
    if (options.stall_probe_ms > 0) env["CVBENCH_PROBE_STALL_MS"] = std::to_string(options.stall_probe_ms);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{options.program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    log_path_ = root.path / ("app-" + std::to_string(counter()) + ".log");
    const fs::path& log = log_path_;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    spawned_ns_ = monotonic_ns();
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RealApp() { stop(); }
  RealApp(const RealApp&) = delete;
  RealApp& operator=(const RealApp&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  long long spawned_ns() const { return spawned_ns_; }
  double cpu_seconds() const { return process_cpu_seconds(pid_); }
  long peak_rss_kib() const { return process_status_kib(pid_); }

  // What the probe has written so far.
  // Read on from where the last call stopped: the file grows by a line a frame.
  const std::vector<ProbeLine>& probe() const {
    std::ifstream in(probe_path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(probe_read_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line the probe is still writing
      probe_read_ += line.size() + 1;
      std::istringstream words(line);
      ProbeLine p;
      words >> p.kind >> p.at;
      if (p.kind == "stall") words >> p.late_ns;
      if (p.kind == "at") words >> p.x >> p.y >> p.width >> p.height;
      if (p.kind == "shown" || p.kind == "seen" || p.kind == "at" || p.kind == "absent") {
        std::getline(words, p.text);
        if (!p.text.empty() && p.text.front() == ' ') p.text.erase(0, 1);
      }
      if (!p.kind.empty()) probe_lines_.push_back(std::move(p));
    }
    return probe_lines_;
  }

  // Polls the probe's file until a line satisfies `pred` (that line), the program ends
  // or the deadline passes (none).
  std::optional<ProbeLine> wait_probe(const std::function<bool(const ProbeLine&)>& pred,
                                      std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : probe())
        if (pred(l)) return l;
      if (exited()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // A request to the probe ("watch <text>", "where <text>"); the time it was made.
  long long ask(const std::string& request) {
    std::ofstream(control_path_, std::ios::app) << request << "\n";
    return monotonic_ns();
  }
  // The first frame drawing a label with `text` after `asked` (the time of its "watch"
  // request, made before whatever brings the text: a window that shows it at once paints
  // no second frame), or none when the program ends or the deadline passes first.
  std::optional<ProbeLine> seen(const std::string& text, long long asked, std::chrono::milliseconds deadline) {
    return wait_probe([&](const ProbeLine& l) { return l.kind == "seen" && l.at >= asked && l.text == text; },
                      deadline);
  }
  // Where a label with `text` is shown on the X screen, once one is (polled).
  std::optional<ProbeLine> where(const std::string& text, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      const long long asked = ask("where " + text);
      auto answer = wait_probe(
          [&](const ProbeLine& l) { return (l.kind == "at" || l.kind == "absent") && l.at >= asked && l.text == text; },
          std::chrono::seconds(10));
      if (!answer) return std::nullopt;
      if (answer->kind == "at") return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // The last frame painted so far (0 before the first).
  long long last_paint() const {
    long long latest = 0;
    for (const auto& l : probe())
      if (l.kind == "paint") latest = std::max(latest, l.at);
    return latest;
  }
  // Waits until no frame has been painted for `quiet`; the last frame's time (0 when the
  // program ended or `deadline` passed first).
  long long wait_still(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end && !exited()) {
      const long long latest = last_paint();
      if (latest > 0 && monotonic_ns() - latest > std::chrono::nanoseconds(quiet).count()) return latest;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // The engine named by the root's engine.json while it is alive.
  // What the program wrote to its standard output and error.
  const fs::path& log_path() const { return log_path_; }

  std::optional<pid_t> engine_pid() const {
    const auto doc = nlohmann::json::parse(cvtest::read_text_file(root_.handoff()), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const pid_t pid = doc.value("pid", -1);
    if (pid <= 0 || ::kill(pid, 0) != 0) return std::nullopt;
    return pid;
  }

  bool exited() {
    if (pid_ <= 0 || reaped_) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  // The program, the engine it started, and the machines under the root.
  void stop() {
    if (pid_ > 0 && !reaped_) {
      stop_process(pid_, std::chrono::seconds(20));
      reaped_ = true;
    }
    if (auto engine = engine_pid()) stop_process(*engine, std::chrono::seconds(30));
    for (int q : cvtest::pids_mentioning(root_.path, "qemu-system")) stop_process(q, std::chrono::seconds(5));
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  const cvtest::EngineRoot& root_;
  fs::path probe_path_, control_path_, log_path_;
  mutable std::vector<ProbeLine> probe_lines_;
  mutable std::size_t probe_read_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  long long spawned_ns_ = 0;
};

}  // namespace cvbench
