#include "app/start_options.hpp"

#include <algorithm>

namespace cv {

std::optional<std::string> find_option_value(const std::vector<std::string>& args, std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return *std::next(found);
}

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  line.os_sheet_dir = find_option_value(args, "--os-sheet");
  if (line.os_sheet_dir) return line;
  line.options.snapshot_dir = find_option_value(args, "--snapshot");
  line.options.page = find_option_value(args, "--page");
  line.options.exercise = std::find(args.begin(), args.end(), "--exercise") != args.end();
  line.options.exercise_console_dir = find_option_value(args, "--exercise-console");
  return line;
}

int application_flags(const StartOptions& options) {
  constexpr int kNonUnique = 32;  // G_APPLICATION_NON_UNIQUE
  if (options.snapshot_dir || options.exercise_console_dir || options.exercise) return kNonUnique;
  return 0;
}

}  // namespace cv
