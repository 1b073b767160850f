// The console exercise's tables: which machine it takes, how the command file
// splits, and which key types which character.

#include <gtest/gtest.h>

#include <cstdlib>

#include "automation/console_script.hpp"
#include "automation/machine_rows.hpp"

namespace cv {
namespace {

using cvtest::vm;

// Calls the console exercise's helper functions directly and compares what they return with
// literal values; no engine, window or child process is needed. The larger sets are tables run by
// a loop that prints the failing input, so a new case is a new row. The tests share no state, and
// the environment variable that one of them sets is unset again at its end. Wanted text and
// machine names meet in lower case: the environment reader folds the text, and the chooser folds
// the names.
TEST(ConsoleMachineChoice, TakesTheFirstLiveMachineMatchingNameOrId) {
  std::map<std::string, VmSummary> vms;
  // The map orders the machines by id, so inserting "b" before "a" has no effect: with no wanted
  // text the paused "a" is taken before the running "b".
  for (auto v : {vm("b", "BRAVO", "running"), vm("a", "ALPHA", "paused"), vm("c", "ÉCLAIR", "running"),
                 vm("d", "DELTA", "stopped")})
    vms[v.id] = v;
  struct Case {
    std::optional<std::string> wanted;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {std::nullopt, "a"},         // smaller id first, any live state
      {"", "a"},                   // an empty text matches every machine
      {"bra", "b"},                // the start of the lower-cased name
      {"c", "c"},                  // the start of the id
      {"écl", "c"},                // names fold beyond ASCII
      {"delta", std::nullopt},     // a stopped machine is never taken
      {"zulu", std::nullopt},
  };
  // A missing wanted text prints as "-", which tells it apart from the empty one when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(choose_console_machine(vms, c.wanted), c.chosen) << c.wanted.value_or("-");
  EXPECT_EQ(choose_console_machine({}, std::nullopt), std::nullopt);
}

TEST(ConsoleMachineChoice, TheVariableIsLowerCasedAndMustBeUtf8) {
  ::setenv("CORRIVAN_TEST_WANTED", "BrAvO", 1);
  EXPECT_EQ(wanted_machine_from_env("CORRIVAN_TEST_WANTED"), "bravo");
  ::setenv("CORRIVAN_TEST_WANTED", "\xff", 1);
  // The byte 0xff cannot occur in UTF-8. The result is none, as for an unset variable, so the
  // chooser would then take the first live machine.
  EXPECT_EQ(wanted_machine_from_env("CORRIVAN_TEST_WANTED"), std::nullopt);
  ::unsetenv("CORRIVAN_TEST_WANTED");
  EXPECT_EQ(wanted_machine_from_env("CORRIVAN_TEST_WANTED"), std::nullopt);
}

TEST(CommandFile, SplitsLinesAndCommandWords) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_command_lines(""), Lines{});
  // A line feed ends a line and does not open another, so two line feeds give two lines and no
  // empty third one.
  EXPECT_EQ(split_command_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_command_lines("a\r\nb"), (Lines{"a", "b"}));  // last line without a line feed counts
  EXPECT_EQ(split_command_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(split_command_lines("a\r\r\n"), (Lines{"a\r"}));  // only one carriage return goes

  using Split = std::pair<std::string, std::string>;
  // Only the first space separates the word from its argument. The second space and the trailing
  // one stay, since they are part of the text to type.
  EXPECT_EQ(split_command("type  two  spaces "), (Split{"type", " two  spaces "}));
  EXPECT_EQ(split_command("quit"), (Split{"quit", ""}));
  EXPECT_EQ(split_command("type "), (Split{"type", ""}));
  EXPECT_EQ(split_command(""), (Split{"", ""}));
}

TEST(TypingTable, MapsCharactersToUsKeys) {
  struct Case {
    char32_t c;
    std::uint32_t keysym, keycode;
    bool shift;
  };
  // The keycode stands for the physical key, so 'A' and 'a' share 38 and differ in keysym and
  // shift. Printable characters have their ASCII code as keysym, but line feed and tab have 0xff0d
  // and 0xff09.
  const Case cases[] = {
      {'A', 0x41, 38, true},  {'a', 0x61, 38, false}, {'1', 0x31, 10, false}, {'!', 0x21, 10, true},
      {'=', 0x3d, 21, false}, {'/', 0x2f, 61, false}, {'?', 0x3f, 61, true},  {'"', 0x22, 48, true},
      {'|', 0x7c, 51, true},  {'\\', 0x5c, 51, false}, {'~', 0x7e, 49, true}, {'`', 0x60, 49, false},
      {' ', 0x20, 65, false}, {'\n', 0xff0d, 36, false}, {'\t', 0xff09, 23, false}, {'}', 0x7d, 35, true},
  };
  for (const auto& c : cases) {
    const auto key = key_for_character(c.c);
    // Ends the test on a character without a key, before the empty optional is dereferenced below.
    ASSERT_TRUE(key) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(key->keysym, c.keysym) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(key->keycode, c.keycode) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(key->shift, c.shift) << static_cast<std::uint32_t>(c.c);
  }
  // A character the table lacks gives no key instead of a near match such as 'e' for 'é'.
  for (char32_t c : {U'é', U'\x1b', U'€'}) EXPECT_FALSE(key_for_character(c)) << static_cast<std::uint32_t>(c);
  EXPECT_EQ(quoted_character(U'é'), "'é'");
  EXPECT_EQ(quoted_character(U'\x1b'), "'\\u{1b}'");
}

TEST(ConsoleExerciseText, NumbersAndPaths) {
  EXPECT_EQ(shortest_number(12.0), "12");
  EXPECT_EQ(shortest_number(12.5), "12.5");
  EXPECT_EQ(shortest_number(-3.25), "-3.25");
  EXPECT_EQ(exercise_file_path("/tmp/x", "before"), "/tmp/x/before.png");
  EXPECT_EQ(exercise_file_path("/tmp/x", "sub/a"), "/tmp/x/sub/a.png");
  // An absolute name replaces the directory, while a relative one, even with a subdirectory, is
  // placed under it. The extension is added in both cases.
  EXPECT_EQ(exercise_file_path("/tmp/x", "/abs/shot"), "/abs/shot.png");
}

}  // namespace
}  // namespace cv
