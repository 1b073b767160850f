/*
 * Writes the automation report and remembers in one process-wide flag whether anything failed. The
 * flag is never reset, so a single failure decides the exit status that automation_quit sets.
 */
#include "automation/automation_output.hpp"

#include <cstdio>

#include <gio/gio.h>

#include "automation/automation.hpp"

namespace cv {

namespace {
bool g_failed = false;
}

void automation_line(std::string_view line) {
  // Only the first four characters count; "FAIL" further along a line changes nothing.
  if (line.substr(0, 4) == "FAIL") g_failed = true;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void automation_error_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void automation_failure_line(std::string_view line) {
  g_failed = true;
  automation_error_line(line);
}

void automation_quit() {
  // The status is set before quitting, while the application still runs.
  if (automation_run().set_exit_status) automation_run().set_exit_status(g_failed ? 1 : 0);
  if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

}  // namespace cv
