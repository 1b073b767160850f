#pragma once
// What the command line asked for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct StartOptions {
  std::optional<std::string> snapshot_dir;          // "--snapshot DIR"
  std::optional<std::string> exercise_console_dir;  // "--exercise-console DIR"
  std::optional<std::string> page;                  // "--page new|images|import"
  bool exercise = false;                            // "--exercise"
};

struct CommandLine {
  bool help = false;                        // "--help" or "-h": the options are printed, nothing else runs
  std::optional<std::string> os_sheet_dir;  // "--os-sheet DIR": the logo-sheet mode, nothing else runs
  StartOptions options;
};

// The element right after the first one equal to `option`; none when the
// option is missing or is the last element. The program name takes part.
std::optional<std::string> find_option_value(const std::vector<std::string>& args, std::string_view option);
// The arguments, program name first.
CommandLine read_command_line(const std::vector<std::string>& args);
// What "--help" prints.
const char* usage_text();
// G_APPLICATION_NON_UNIQUE (32) for the automation modes, else 0.
int application_flags(const StartOptions& options);

}  // namespace cv
