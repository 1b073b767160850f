#include "format/power_actions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

// Which of start, shutdown, stop, pause, resume, reset, relaunch each state allows.
struct StateRow {
  const char* state;
  const char* engine;  // nullptr: none
  const char* allowed; // one letter per action in table order, '-' for refused
};

TEST(PowerActionEnabled, EachStateAllowsExactlyItsActions) {
  const StateRow rows[] = {
      {"stopped", nullptr, "S------"},
      {"crashed", nullptr, "S------"},
      {"running", nullptr, "-SSS-SS"},
      {"paused", nullptr, "--S-RSS"},
      {"paused", "vz", "--S-R-S"},  // never a reset under vz
      {"running", "vz", "-SSS--S"},
      {"starting", nullptr, "--S---S"},
      {"stuck", nullptr, "--S---S"},
      {"shutting-down", nullptr, "--S----"},
      {"migrating", nullptr, "--S----"},  // a state outside the table: force stop alone
      {"Running", nullptr, "--S----"},    // case-sensitive
      {"", nullptr, "--S----"},
  };
  for (const auto& row : rows) {
    std::optional<std::string> engine;
    if (row.engine) engine = row.engine;
    for (std::size_t i = 0; i < kPowerActions.size(); ++i) {
      const bool expected = row.allowed[i] != '-';
      EXPECT_EQ(power_action_enabled(MachineState::from_wire(row.state), kPowerActions[i].name, engine), expected)
          << row.state << " / " << (row.engine ? row.engine : "-") << " / " << kPowerActions[i].name;
    }
  }
}

TEST(PowerActionEnabled, UnknownActionIsNeverAllowed) {
  for (const char* word : {"stopped", "running", "paused", "stuck"}) {
    const MachineState state = MachineState::from_wire(word);
    EXPECT_FALSE(power_action_enabled(state, "console", std::nullopt));
    EXPECT_FALSE(power_action_enabled(state, "", std::nullopt));
    EXPECT_FALSE(power_action_enabled(state, "Start", std::nullopt));
  }
}

TEST(PowerActionLabel, LabelsFollowTheMenuOrder) {
  EXPECT_EQ(power_action_label("stop"), "Force stop");
  EXPECT_EQ(power_action_label("shutdown"), "Shut down");
  EXPECT_EQ(power_action_label("console"), "");
  ASSERT_EQ(kPowerActions.size(), 7u);
  EXPECT_EQ(kPowerActions.front().name, "start");
  EXPECT_EQ(kPowerActions.back().name, "relaunch");
}

}  // namespace
}  // namespace cv
