#pragma once

namespace cv {

// Reads the command line, then either renders the logo sheets and returns 0,
// or runs the application (with an empty argument list) and returns its status.
int app_main(int argc, char** argv);

// True once app_main has run the application (the process then leaves with _exit).
bool application_ran();
// The status the process exits with once the application ends normally (0 by default).
void set_application_exit_status(int status);

}  // namespace cv
