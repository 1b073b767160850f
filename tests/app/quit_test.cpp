/*
 * Checks when quitting or closing the window ends the engine process. The decision is first tested
 * alone as a truth table; then a real engine is started, its process id is read from the handoff,
 * and quit and close are triggered while that process is watched. The window tests put their own
 * settings in the model, so the model's first load has to be over before they begin.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <nlohmann/json.hpp>

#include "app/quit.hpp"
#include "app/shell_fixture.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

TEST(CloseRequest, StopsTheEngineOnlyWhenAllThreeHold) {
  struct Case {
    std::optional<bool> close_to_tray;
    bool started_here;
    bool url_set;
    bool stops;
  };
  // The first row is the one that stops the engine. Each other row breaks exactly one condition,
  // and an unset close_to_tray counts as not false.
  const std::vector<Case> cases = {
      {false, true, false, true},   {true, true, false, false},  {std::nullopt, true, false, false},
      {false, false, false, false}, {false, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(close_stops_engine(c.close_to_tray, c.started_here, c.url_set), c.stops)
        << c.close_to_tray.value_or(2) << c.started_here << c.url_set;
}

class QuitWindow : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    open_window();
    ASSERT_TRUE(wait_for_engine());
    ASSERT_TRUE(pump_until([] { return !app()->model->settings()->is_null(); }));
    auto found = handoff();
    ASSERT_TRUE(found.has_value());
    pid_ = found->pid;
    ASSERT_TRUE(testing::process_alive(pid_));
  }
  void set_settings(nlohmann::json settings) {
    app()->model->set_settings(std::make_shared<const nlohmann::json>(std::move(settings)));
  }
  int pid_ = 0;
};

TEST_F(QuitWindow, ReadsCloseToTrayOnlyAsABoolean) {
  set_settings({{"close_to_tray", false}});
  EXPECT_EQ(close_to_tray_setting(*app()), false);
  // Text that reads false is still no boolean, so it yields no value, which the table above treats
  // as keeping the engine.
  set_settings({{"close_to_tray", "false"}});
  EXPECT_EQ(close_to_tray_setting(*app()), std::nullopt);
  set_settings(nlohmann::json::array());
  EXPECT_EQ(close_to_tray_setting(*app()), std::nullopt);
}

TEST_F(QuitWindow, QuitStopsTheEngineThisProcessStarted) {
  app()->application->activate_action("quit");
  EXPECT_TRUE(app()->quitting.is_set());
  EXPECT_TRUE(pump_until([&] { return !testing::process_alive(pid_); }, std::chrono::seconds(10)));
}

TEST_F(QuitWindow, CloseLeavesTheEngineRunningUnlessCloseToTrayIsFalse) {
  // The window's own close-request handler, called as GTK would (closing the
  // window for real would end this test's application).
  set_settings({{"close_to_tray", true}});
  EXPECT_FALSE(on_close_request());
  EXPECT_TRUE(app()->quitting.is_set());
  // Nothing signals that an engine was left alone, so a stop is given time to take effect before
  // the process is looked at.
  pump_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(testing::process_alive(pid_));

  // An address in the environment (even empty) keeps it running too.
  set_settings({{"close_to_tray", false}});
  ::setenv("CORRIVAN_ENGINE_URL", "", 1);
  EXPECT_FALSE(on_close_request());
  ::unsetenv("CORRIVAN_ENGINE_URL");
  pump_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(testing::process_alive(pid_));

  // close_to_tray is still false from the step above, so the removed variable is the only
  // difference. This case comes last because it ends the process the others need.
  EXPECT_FALSE(on_close_request());
  EXPECT_TRUE(pump_until([&] { return !testing::process_alive(pid_); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace cv
