// The engine as a process: start-up, engine.json, signals, the instance lock.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;

TEST(EngineProcess, WritesPrivateHandoffNamingItsPidAndAnswersAtOnce) {
  EngineRoot root;
  // The application may have made the run folder 0755; the engine makes it private.
  fs::create_directories(root.run_dir());
  fs::permissions(root.run_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  struct stat st{};
  ASSERT_EQ(::stat(root.handoff().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto doc = nlohmann::json::parse(read_text_file(root.handoff()));
  EXPECT_EQ(doc["pid"].get<int>(), engine.pid());
  EXPECT_EQ(doc["url"].get<std::string>(), "http://127.0.0.1:" + std::to_string(engine.port()) + "/");
  const std::string token = doc["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The application's liveness probe: GET api/host right after engine.json appears.
  const auto host = engine.get("api/host");
  ASSERT_EQ(host.status, 200u) << host.error;
  const auto j = host.json();
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_TRUE(j["installs"].is_array());
  EXPECT_EQ(j["data_dir"], (root.data_home() / "corrivan").string());
  EXPECT_EQ(host.content_type, "application/json");
  EXPECT_EQ(host.cache_control, "no-store");

  // The token is never logged.
  EXPECT_EQ(engine.log().find(token), std::string::npos);
}

TEST(EngineProcess, VersionAndHelpPrintAndExitZero) {
  EngineRoot root;
  for (const char* arg : {"--version", "--help"}) {
    EngineProcess engine(root, {.env = {}, .args = {arg}});
    EXPECT_EQ(engine.wait_exit(10s), 0) << arg;
    EXPECT_FALSE(engine.log().empty()) << arg;
    EXPECT_FALSE(fs::exists(root.handoff())) << arg;
  }
  EngineProcess bad(root, {.env = {}, .args = {"--daemonize"}});
  EXPECT_EQ(bad.wait_exit(10s), 1);
}

TEST(EngineProcess, StopSignalsExitZeroAndRemoveOwnHandoff) {
  for (int signo : {SIGTERM, SIGINT}) {
    EngineRoot root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    engine.signal(signo);
    EXPECT_EQ(engine.wait_exit(15s), 0) << engine.log();
    EXPECT_FALSE(fs::exists(root.handoff())) << "signal " << signo;
  }
}

TEST(EngineProcess, KeepsHandoffThatNamesAnotherEngine) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  // A newer engine took over the file.
  const std::string other = R"({"pid":1,"token":"x","url":"http://127.0.0.1:1/"})";
  std::ofstream(root.run_dir() / "engine.json.new") << other;
  fs::rename(root.run_dir() / "engine.json.new", root.handoff());
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(15s), 0);
  EXPECT_EQ(read_text_file(root.handoff()), other);
}

// True once `pid` holds an open descriptor on `file`.
bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

TEST(EngineProcess, SecondEngineWaitsForTheLockThenTakesOver) {
  EngineRoot root;
  auto first = std::make_unique<EngineProcess>(root);
  ASSERT_TRUE(first->wait_ready()) << first->log();
  EngineProcess second(root);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds_open(second.pid(), root.run_dir() / "engine.lock") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(holds_open(second.pid(), root.run_dir() / "engine.lock"));
  EXPECT_FALSE(second.exited());
  // While it waits, engine.json still names the first engine, which still answers.
  EXPECT_EQ(nlohmann::json::parse(read_text_file(root.handoff()))["pid"].get<int>(), first->pid());
  EXPECT_EQ(first->get("api/host").status, 200u);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(15s), 0);
  ASSERT_TRUE(second.wait_ready(20s)) << second.log();
  EXPECT_EQ(second.get("api/host").status, 200u);
}

}  // namespace
