// The scripted exercise run as a process against the real engine: on the tiny
// machine and a small cloud image every step passes, and the machine it made is
// gone again; with a machine "ubuntu-test-box" already in the library the
// deletion steps are skipped, so the machine it did not create stays, and the
// run fails.

#include <gtest/gtest.h>

#include "automation/app_process.hpp"

namespace cvtest {
namespace {

// The power and setting steps, the same in both runs.
const std::vector<std::string> kPowerAndSettingLines = {
    "exercising with aa-exercise",
    "   open its page",
    "   press Start",
    "PASS it runs",
    "   choose Power, Pause",
    "PASS it pauses",
    "   choose Power, Resume",
    "PASS it runs again",
    "   press Force stop",
    "   confirm Force stop",
    "PASS it stops",
    "   open Hardware",
    "   turn on Start with Corrivan",
    "   read the saved configuration",
    "PASS the engine saved it",
    "   turn it off again",
    "   read the saved configuration",
    "PASS the engine saved that too",
    "   New virtual machine, review",
    "   press Create virtual machine",
};

void write_exercised_machine(const EngineRoot& root) {
  write_machine(root, "aa-exercise", tiny_machine("AA Exercise", "0d6f1c8e-3b0a-4c52-8f7e-6a1b2c3d4e5f"));
}

bool autostart_of(EngineProcess& engine, const std::string& id) {
  const auto vm = engine.get("api/vms/" + id).json();
  return vm["config"].value("/behaviour/autostart"_json_pointer, false);
}

TEST(ExerciseProcess, EveryStepPassesAndTheMachineItMadeIsGone) {
  EngineRoot root;
  write_exercised_machine(root);
  ASSERT_TRUE(add_cloud_image(root));
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  AppProcess app(root, engine, {"--exercise"});
  ASSERT_TRUE(app.started());
  app.read_all(600s);
  const auto status = app.wait_exit(60s);
  std::vector<std::string> expected = kPowerAndSettingLines;
  for (const char* line : {"PASS it is created and its page opens", "   open its Hardware",
                           "   press Delete virtual machine\u2026", "   also delete its files", "   press Delete",
                           "PASS it is gone and Virtual machines shows", "exercise passed"})
    expected.push_back(line);
  EXPECT_EQ(app.lines(), expected) << app.transcript() << app.stderr_text();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(autostart_of(engine, "aa-exercise"));
  EXPECT_EQ(engine.get("api/vms/ubuntu-test-box").status, 404u);
  EXPECT_FALSE(fs::exists(root.data_home() / "corrivan" / "vms" / "ubuntu-test-box"));
}

TEST(ExerciseProcess, NeverDeletesAMachineItDidNotCreate) {
  EngineRoot root;
  write_exercised_machine(root);
  write_machine(root, "ubuntu-test-box", tiny_machine("Ubuntu test box", "5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b"));
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  AppProcess app(root, engine, {"--exercise"});
  ASSERT_TRUE(app.started());
  app.read_all(600s);
  const auto status = app.wait_exit(60s);
  const auto& lines = app.lines();
  ASSERT_GE(lines.size(), kPowerAndSettingLines.size()) << app.transcript() << app.stderr_text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + kPowerAndSettingLines.size()),
            kPowerAndSettingLines)
      << app.transcript();
  const std::vector<std::string> expected_end = {
      "FAIL it is created and its page opens",
      "   (skipped: not created by this run)",
      "FAIL it is gone and Virtual machines shows",
      "",
      "exercise: 2 failed",
  };
  ASSERT_GE(lines.size(), expected_end.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - expected_end.size(), lines.end()), expected_end)
      << app.transcript();
  EXPECT_EQ(status, 1);

  EXPECT_EQ(engine.get("api/vms/ubuntu-test-box").status, 200u);
  EXPECT_FALSE(autostart_of(engine, "aa-exercise"));
}

}  // namespace
}  // namespace cvtest
