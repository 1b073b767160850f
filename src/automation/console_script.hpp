#pragma once
// The console exercise's pure parts: which machine it uses, how the command
// file is split, and which key of a US keyboard types a character.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

struct VmSummary;

// The first live machine by id whose lower-cased name, or whose id, starts with
// the lower-cased `wanted`; any live machine when `wanted` is none or empty.
std::optional<std::string> choose_console_machine(const std::map<std::string, VmSummary>& vms,
                                                  const std::optional<std::string>& wanted);
// CORRIVAN_SNAPSHOT_VM lower-cased; none when unset or not UTF-8.
std::optional<std::string> wanted_machine_from_env(const char* variable);
// Unicode lower case of a UTF-8 text.
std::string lower_text(std::string_view text);

// Lines at line feeds, a trailing carriage return dropped; no empty line after a final line feed.
std::vector<std::string> split_command_lines(std::string_view text);
// The word before the first space and everything after it.
std::pair<std::string, std::string> split_command(const std::string& line);

struct KeyStroke {
  std::uint32_t keysym;
  std::uint32_t keycode;  // evdev code + 8
  bool shift;
};
inline constexpr std::uint32_t kShiftKeysym = 0xffe1;
inline constexpr std::uint32_t kShiftKeycode = 50;

// The key that types `c`, or none.
std::optional<KeyStroke> key_for_character(char32_t c);
// "'x'", a control character as "'\u{1b}'".
std::string quoted_character(char32_t c);

// "12" for 12.0, "12.5" for 12.5.
std::string shortest_number(double value);
// "{dir}/{name}.png"; an absolute name stands for itself.
std::string exercise_file_path(const std::string& dir, const std::string& name);

}  // namespace cv
