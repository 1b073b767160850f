#pragma once
// The automation modes a start option asks for: the screenshot tour, the scripted
// exercise and the console exercise. They drive the real window through the
// application state; what else they need from the shell comes in here.

#include <functional>
#include <string>

namespace cv {

struct AutomationRun {
  enum class Mode { SnapshotTour, Exercise, ConsoleExercise };
  Mode mode = Mode::Exercise;
  std::string dir;  // the tour's and the console exercise's folder, made when missing
  // Opens the settings window; empty when it is not in this build.
  std::function<void()> open_settings_window;
  // Sets the status the process exits with once the mode has quit the application.
  std::function<void(int status)> set_exit_status;
};

// Starts the mode; it runs on from the main loop and quits the application at its end.
void run_automation(AutomationRun run);
// What the running mode was given (empty hooks before run_automation).
const AutomationRun& automation_run();

}  // namespace cv
