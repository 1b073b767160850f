/*
 * Checks how the command line becomes start options. A table of argument lists goes through
 * read_command_line, and the resulting options then go through application_flags, so one row
 * covers both the parsing and the flags derived from it. A second test calls find_option_value
 * directly for edges the table does not reach.
 */
#include <gtest/gtest.h>

#include "app/start_options.hpp"

namespace cv {
namespace {

// One row: the arguments and what must come of them. An empty optional means the option is absent
// or has no value after it. In the rows compared, flags is 32 with a snapshot or console folder
// and 0 otherwise.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> os_sheet;
  std::optional<std::string> snapshot;
  std::optional<std::string> page;
  std::optional<std::string> console_dir;
  bool exercise;
  int flags;
};

TEST(StartOptions, ReadsTheCommandLineAsTheTableSays) {
  const std::vector<OptionsCase> cases = {
      {"no arguments", {"corrivan"}, {}, {}, {}, {}, false, 0},
      {"os-sheet last is absent", {"corrivan", "--os-sheet"}, {}, {}, {}, {}, false, 0},
      {"os-sheet wins over snapshot", {"corrivan", "--snapshot", "/s", "--os-sheet", "/o"}, "/o", {}, {}, {}, false, 0},
      {"a value that looks like an option is taken",
       {"corrivan", "--snapshot", "--page"}, {}, "--page", {}, {}, false, 32},
      {"page alone keeps the application unique", {"corrivan", "--page", "images"}, {}, {}, "images", {}, false, 0},
      {"exercise is a whole-word flag", {"corrivan", "--exercise-console", "/c"}, {}, {}, {}, "/c", false, 32},
      {"exercise and console", {"corrivan", "--exercise", "--exercise-console", "/c"}, {}, {}, {}, "/c", true, 32},
      {"first occurrence wins", {"corrivan", "--page", "new", "--page", "import"}, {}, {}, "new", {}, false, 0},
      {"prefix does not match", {"corrivan", "--pages", "new", "--exercisex"}, {}, {}, {}, {}, false, 0},
      {"unknown arguments are ignored", {"corrivan", "--verbose", "file.iso"}, {}, {}, {}, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = read_command_line(c.args);
    EXPECT_EQ(line.os_sheet_dir, c.os_sheet);
    // An OS sheet request ends the row here, so its other expected values are not compared.
    if (line.os_sheet_dir) continue;
    EXPECT_EQ(line.options.snapshot_dir, c.snapshot);
    EXPECT_EQ(line.options.page, c.page);
    EXPECT_EQ(line.options.exercise_console_dir, c.console_dir);
    EXPECT_EQ(line.options.exercise, c.exercise);
    EXPECT_EQ(application_flags(line.options), c.flags);
  }
}

TEST(StartOptions, ProgramNameTakesPartInTheSearch) {
  // The search starts at element 0, so an option in the program name's place still yields the word
  // after it.
  EXPECT_EQ(find_option_value({"--page", "images"}, "--page"), "images");
  EXPECT_EQ(find_option_value({}, "--page"), std::nullopt);
}

}  // namespace
}  // namespace cv
