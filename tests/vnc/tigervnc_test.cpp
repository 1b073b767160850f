// The console session against an RFB server nobody here wrote: TigerVNC's
// Xvnc, reached through a WebSocket bridge like the engine's, with X clients
// painting its screen and resizing it.
#include <gtest/gtest.h>

#include "support/test_root.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "console_run.hpp"
#include "ws_bridge.hpp"

extern char** environ;

namespace cvtest {
namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (::access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
            posix_spawn_file_actions_t* actions = nullptr) {
  // The extra variables replace inherited ones of the same name (a test run
  // under Xvfb has its own DISPLAY).
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) env_strings.push_back(var);
  }
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Xvnc on a display of its own choosing, serving RFB on a unix socket only,
// with security type None, and X clients that hold its cookie only.
class Xvnc {
 public:
  Xvnc() {
    dir_ = cvtest::make_test_root("xvnc");
    socket_ = (dir_ / "rfb.sock").string();
    xauthority_ = (dir_ / "xauthority").string();
    const pid_t cookie = spawn({CORRIVAN_SOURCE_DIR "/tests/support/xauth_cookie.sh", xauthority_});
    int cookie_status = -1;
    if (cookie <= 0 || ::waitpid(cookie, &cookie_status, 0) != cookie || cookie_status != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "xvnc.log").c_str(), O_WRONLY | O_CREAT, 0600);
    pid_ = spawn({"Xvnc", "-displayfd", "3", "-auth", xauthority_, "-SecurityTypes", "None", "-rfbunixpath", socket_,
                  "-rfbport", "-1", "-geometry", "800x600", "-depth", "24", "-nolisten", "tcp", "-desktop",
                  "corrivan-test"},
                 {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvnc writes its display number once it is ready for clients.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvnc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return !display_.empty() && fs::exists(socket_); }
  const std::string& socket() const { return socket_; }
  std::string log() const {
    std::ifstream in(dir_ / "xvnc.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Whether Caps Lock is on, as `xset q` reports the keyboard's LEDs.
  bool caps_lock() const { return xset_query().find("Caps Lock:   on") != std::string::npos; }
  bool caps_lock_known() const { return xset_query().find("Caps Lock:") != std::string::npos; }

  // Runs an X client on this display; its exit status.
  int run(const std::vector<std::string>& args) const {
    const pid_t pid = spawn(args, client_env());
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string xset_query() const {
    const fs::path out = dir_ / "xset.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = spawn({"xset", "q"}, client_env(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return {};
    ::waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> client_env() const { return {"DISPLAY=" + display_, "XAUTHORITY=" + xauthority_}; }

  fs::path dir_;
  std::string socket_;
  std::string xauthority_;
  std::string display_;
  pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(TigerVnc, TheSessionShowsXvncsScreenAndFollowsAResize) {
  ASSERT_TRUE(on_path("Xvnc") && on_path("xsetroot") && on_path("xrandr") && on_path("xset"))
      << "Xvnc, xsetroot, xrandr and xset are needed: scripts/setup.sh installs them";
  Xvnc xvnc;
  ASSERT_TRUE(xvnc.ready()) << xvnc.log();
  ASSERT_EQ(xvnc.run({"xsetroot", "-solid", "#3366cc"}), 0);

  WsBridgeOptions options;
  options.unix_socket = xvnc.socket();
  WsBridge bridge(options);
  ConsoleRun run;
  run.start(bridge.base_url());
  auto connected = run.wait_for<cv::ConsoleConnected>();
  ASSERT_TRUE(connected) << xvnc.log();
  EXPECT_NE(connected->name.find("corrivan-test"), std::string::npos) << connected->name;
  EXPECT_EQ(run.size(), (std::pair<std::size_t, std::size_t>{800, 600}));

  // The root window's colour arrives as blue, green, red, opaque.
  const std::string blue("\xcc\x66\x33\xff", 4);
  EXPECT_TRUE(eventually([&] { return run.pixel(400, 300) == blue && run.pixel(799, 599) == blue; }))
      << "pixel " << ::testing::PrintToString(run.pixel(400, 300));
  EXPECT_TRUE(run.wait_for<cv::ConsoleFrameReady>());

  // A new screen size on the X side reaches the client, which asks for it whole.
  ASSERT_EQ(xvnc.run({"xrandr", "--fb", "1024x768"}), 0);
  EXPECT_TRUE(eventually([&] { return run.size() == std::pair<std::size_t, std::size_t>{1024, 768}; }))
      << run.size().first << "x" << run.size().second;
  EXPECT_TRUE(eventually([&] { return run.pixel(1000, 700) == blue; }));

  // A key gets through: Caps Lock pressed in the session locks it on the X side.
  ASSERT_TRUE(xvnc.caps_lock_known());
  EXPECT_FALSE(xvnc.caps_lock());
  run.queue->sender.push(cv::KeyInput{true, 0xffe5, 58});
  run.queue->sender.push(cv::KeyInput{false, 0xffe5, 58});
  EXPECT_TRUE(eventually([&] { return xvnc.caps_lock(); }));
  run.queue.reset();
  auto error = run.wait_for<cv::ConsoleError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "closed");
}

}  // namespace
}  // namespace cvtest
