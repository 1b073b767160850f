#pragma once
// The automation modes' report: one line per event on standard output, flushed
// at once so a driver reading the pipe sees each line as it happens. A line
// starting with "FAIL" makes the process exit with status 1 when the mode quits.

#include <string>
#include <string_view>

namespace cv {

void automation_line(std::string_view line);
// A line on standard error (files not shown or not written).
void automation_error_line(std::string_view line);
// A line on standard error for something the mode could not do (a capture that
// was never shown or written): the run then fails as after a FAIL line.
void automation_failure_line(std::string_view line);
// Ends the mode: sets the exit status (1 after a FAIL line) and quits the application.
void automation_quit();

}  // namespace cv
