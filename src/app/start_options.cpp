/*
 * Turns the argument list into a CommandLine by searching it once per option, so the order of the
 * options doesn't matter and unknown ones are passed over. Help wins over the logo sheets, which
 * win over everything else; after such an early return the later fields keep their defaults. The
 * resulting StartOptions then decide the application flags.
 */
#include "app/start_options.hpp"

#include <algorithm>

namespace cv {

// With a repeated option the first one counts: "--page new --page images" gives "new".
std::optional<std::string> find_option_value(const std::vector<std::string>& args, std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return *std::next(found);
}

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // The program name is not an option, whatever it is called.
  line.help = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                           [](const std::string& a) { return a == "--help" || a == "-h"; }) != args.end();
  if (line.help) return line;
  line.os_sheet_dir = find_option_value(args, "--os-sheet");
  if (line.os_sheet_dir) return line;
  line.options.snapshot_dir = find_option_value(args, "--snapshot");
  line.options.page = find_option_value(args, "--page");
  line.options.exercise = std::find(args.begin(), args.end(), "--exercise") != args.end();
  line.options.exercise_console_dir = find_option_value(args, "--exercise-console");
  return line;
}

const char* usage_text() {
  // The escaped bytes are a UTF-8 ellipsis. A hex digit placed right after them would be read as
  // part of the last escape.
  return "Usage: corrivan [OPTION\xE2\x80\xA6]\n"
         "Creates and runs QEMU virtual machines.\n"
         "\n"
         "  --page new|images|import  open on that page instead of the virtual machines\n"
         "  --snapshot DIR            take the screenshot tour into DIR, then quit\n"
         "  --exercise                run the scripted exercise, then quit\n"
         "  --exercise-console DIR    run the console exercise from DIR, then quit\n"
         "  --os-sheet DIR            draw the operating-system logo sheets into DIR\n"
         "  -h, --help                show these options\n";
}

int application_flags(const StartOptions& options) {
  constexpr int kNonUnique = 32;  // G_APPLICATION_NON_UNIQUE
  // A non-unique application doesn't hand over to an instance already running, so an automation
  // mode drives its own window. A page alone keeps the usual single instance.
  if (options.snapshot_dir || options.exercise_console_dir || options.exercise) return kNonUnique;
  return 0;
}

}  // namespace cv
