/*
 * Keeps the process's one automation run in a function-local static and starts the mode it names.
 * Each mode begins at step or try 0 and later finds its hooks through automation_run.
 */
#include "automation/automation.hpp"

#include <glib.h>

#include "automation/console_exercise.hpp"
#include "automation/exercise.hpp"
#include "automation/snapshot_tour.hpp"

namespace cv {

namespace {
AutomationRun& current_run() {
  static AutomationRun run;
  return run;
}
}  // namespace

const AutomationRun& automation_run() { return current_run(); }

void run_automation(AutomationRun run) {
  if (!run.dir.empty()) (void)g_mkdir_with_parents(run.dir.c_str(), 0777);
  // The run is stored before its mode starts, because automation_quit reads the exit-status hook
  // from it. `run` is moved from here, so the code below uses `started`.
  current_run() = std::move(run);
  const AutomationRun& started = current_run();
  switch (started.mode) {
    case AutomationRun::Mode::SnapshotTour:
      run_snapshot_tour(started.dir, 0);
      break;
    case AutomationRun::Mode::Exercise:
      run_exercise(0);
      break;
    case AutomationRun::Mode::ConsoleExercise:
      start_console_exercise(started.dir, 0);
      break;
  }
}

}  // namespace cv
