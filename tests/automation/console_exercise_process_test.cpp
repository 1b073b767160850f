// The console exercise run as a process against the real engine: a running
// tiny machine (its firmware screen), commands appended one line at a time,
// each echo and its result read back in order.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "automation/app_process.hpp"

namespace cvtest {
namespace {

// The next line that is not a status line (those come whenever the status text changes).
std::optional<std::string> next_result(AppProcess& app) {
  while (auto line = app.read_line()) {
    if (line->rfind("screen ", 0) != 0) return line;
  }
  return std::nullopt;
}

TEST(ConsoleExerciseProcess, RunsAppendedCommandsInOrder) {
  EngineRoot root;
  write_machine(root, "aa-console", tiny_machine("AA Console", "7f6c3a52-0c1e-4d4e-9a55-1b2f3c4d5e60"));
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  ASSERT_EQ(engine.post("api/vms/aa-console/actions/start", "{}").json()["state"], "running") << engine.log();

  const fs::path dir = root.path / "console" / "out";
  AppProcess app(root, engine, {"--exercise-console", dir.string()});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_until("console of aa-console")) << app.transcript() << app.stderr_text();
  // The firmware may still show its first graphics mode when the console connects;
  // its text screen (720x400) follows, which the status line reports.
  const auto connected = app.read_line(180s);
  ASSERT_TRUE(connected) << app.transcript() << app.stderr_text();
  EXPECT_TRUE(std::regex_match(*connected, std::regex(R"(PASS connected [0-9]+x[0-9]+)"))) << *connected;
  const auto bounds = app.read_line();
  ASSERT_TRUE(bounds);
  EXPECT_TRUE(std::regex_match(*bounds, std::regex(R"(BOUNDS -?[0-9.]+ -?[0-9.]+ [0-9.]+ [0-9.]+)"))) << *bounds;
  const std::string text_screen = "screen 720x400, focus true, status \"Connected\"";
  for (auto status = app.read_line(); status != text_screen; status = app.read_line()) {
    ASSERT_TRUE(status) << app.transcript() << app.stderr_text();
    EXPECT_EQ(status->rfind("screen ", 0), 0u) << *status;
  }

  std::ofstream commands(dir / "commands", std::ios::app);
  // Each command, then the lines it must answer with, in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"save before", {"   saved"}},
      {"type Ab|", {}},
      {"combo Ctrl+Alt+Del", {}},
      {"combo ctrl+alt+del", {"FAIL no combination ctrl+alt+del"}},
      {"paste xyz", {"   pressed Type"}},
      {"scale off", {}},
      {"full", {}},
      {"shot fs", {(dir / "fs.png").string()}},
      {"full", {}},
      {"shot main", {(dir / "main.png").string()}},
      {"bogus", {"   (unknown command)"}},
      {"quit", {"console exercise done"}},
  };
  for (const auto& [command, answers] : steps) {
    commands << command << "\n" << std::flush;
    EXPECT_EQ(next_result(app), "> " + command) << app.transcript() << app.stderr_text();
    for (const auto& answer : answers) EXPECT_EQ(next_result(app), answer) << app.transcript() << app.stderr_text();
  }
  app.read_all();
  EXPECT_EQ(app.lines().back(), "console exercise done");
  // The unknown combination wrote a FAIL line, so the run fails.
  EXPECT_EQ(app.wait_exit(60s), 1);
  EXPECT_EQ(png_size(dir / "before.png"), std::make_pair(720, 400));
  EXPECT_EQ(png_size(dir / "main.png"), std::make_pair(1240, 800));
  EXPECT_TRUE(png_size(dir / "fs.png"));
  EXPECT_EQ(app.stderr_text().find(engine.token()), std::string::npos);
  // Kept for a look at what the captures show.
  const fs::path keep = fs::path(CORRIVAN_BIN_DIR) / ".." / "screenshots" / "console-exercise";
  fs::create_directories(keep);
  for (const char* name : {"before.png", "fs.png", "main.png"})
    fs::copy_file(dir / name, keep / name, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace cvtest
