// The scripted exercise run as a process against the real engine, with a
// machine "ubuntu-test-box" already in the library: the power and setting
// steps pass on the tiny machine, the deletion steps are skipped so the
// machine it did not create stays, and the run fails.

#include <gtest/gtest.h>

#include "exercise/app_process.hpp"

namespace cvtest {
namespace {

TEST(ExerciseProcess, NeverDeletesAMachineItDidNotCreate) {
  EngineRoot root;
  write_machine(root, "aa-exercise", tiny_machine("AA Exercise", "0d6f1c8e-3b0a-4c52-8f7e-6a1b2c3d4e5f"));
  write_machine(root, "ubuntu-test-box", tiny_machine("Ubuntu test box", "5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b"));
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  AppProcess app(root, engine, {"--exercise"});
  ASSERT_TRUE(app.started());
  app.read_all(600s);
  const auto status = app.wait_exit(60s);
  const std::vector<std::string> expected_start = {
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
  const auto& lines = app.lines();
  ASSERT_GE(lines.size(), expected_start.size()) << app.transcript() << app.stderr_text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_start.size()), expected_start)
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
  const auto exercised = engine.get("api/vms/aa-exercise").json();
  EXPECT_FALSE(exercised["config"].value("/behaviour/autostart"_json_pointer, false)) << exercised.dump();
}

}  // namespace
}  // namespace cvtest
