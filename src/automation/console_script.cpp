/*
 * Picks a live machine for the console, cuts command text into lines and words, and turns
 * characters into keystrokes, messages and file names. wanted_machine_from_env lower-cases its
 * value, and choose_console_machine relies on that when it compares prefixes. Nothing here keeps
 * state between calls.
 */
#include "automation/console_script.hpp"

#include <array>
#include <charconv>
#include <filesystem>

#include <glib.h>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "format/text_transforms.hpp"

namespace cv {

namespace {

struct KeyRow {
  std::string_view unshifted;
  std::string_view shifted;
  std::uint32_t first_evdev;
};

// The two strings of a row run in parallel: position i is the same physical key in both, so a
// change to one needs the same change in the other.
constexpr std::array<KeyRow, 4> kKeyRows{{
    {"1234567890-=", "!@#$%^&*()_+", 2},
    {"qwertyuiop[]", "QWERTYUIOP{}", 16},
    {"asdfghjkl;'", "ASDFGHJKL:\"", 30},
    {"zxcvbnm,./", "ZXCVBNM<>?", 44},
}};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string lower_text(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  // The result is copied because GLib owns the allocation; a null result becomes an empty text,
  // and g_free accepts null.
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

std::optional<std::string> wanted_machine_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return lower_text(value);
}

std::optional<std::string> choose_console_machine(const std::map<std::string, VmSummary>& vms,
                                                  const std::optional<std::string>& wanted) {
  for (const auto& [id, vm] : vms) {
    if (!vm.state.is_live()) continue;
    if (wanted && !starts_with(lower_text(vm.name), *wanted) && !starts_with(vm.id, *wanted)) continue;
    return vm.id;
  }
  return std::nullopt;
}

std::vector<std::string> split_command_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  // A final line feed ends the last command; it starts none.
  if (lines.back().empty()) lines.pop_back();
  return std::vector<std::string>(lines.begin(), lines.end());
}

std::pair<std::string, std::string> split_command(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  // A space at the very end is fine: substr then starts at the end of the line and gives an empty
  // second part.
  return {line.substr(0, space), line.substr(space + 1)};
}

std::optional<KeyStroke> key_for_character(char32_t c) {
  switch (c) {
    case '\n': return KeyStroke{0xff0d, 36, false};
    case '\t': return KeyStroke{0xff09, 23, false};
    case ' ': return KeyStroke{0x20, 65, false};
    case '\\': return KeyStroke{0x5c, 51, false};
    case '`': return KeyStroke{0x60, 49, false};
    case '|': return KeyStroke{0x7c, 51, true};
    case '~': return KeyStroke{0x7e, 49, true};
    default: break;
  }
  // Must come before the narrowing cast: U+0141 would otherwise be cut to 0x41 and typed as 'A'.
  if (c > 0x7f) return std::nullopt;
  const char ch = static_cast<char>(c);
  // Printable ASCII has keysyms equal to its codes, so `c` is passed through. 'S' is at position 1
  // of the third row's shifted string: keysym 0x53, keycode 8 + 30 + 1 = 39, with shift.
  for (const KeyRow& row : kKeyRows) {
    if (const auto i = row.unshifted.find(ch); i != std::string_view::npos)
      return KeyStroke{static_cast<std::uint32_t>(c), 8 + row.first_evdev + static_cast<std::uint32_t>(i), false};
    if (const auto i = row.shifted.find(ch); i != std::string_view::npos)
      return KeyStroke{static_cast<std::uint32_t>(c), 8 + row.first_evdev + static_cast<std::uint32_t>(i), true};
  }
  return std::nullopt;
}

std::string quoted_character(char32_t c) {
  if (g_unichar_iscntrl(c)) {
    char hex[16];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
    return "'\\u{" + std::string(hex, end) + "}'";
  }
  // g_unichar_to_utf8 adds no terminator, so the string is built from the length it returns.
  char utf8[8];
  const int n = g_unichar_to_utf8(c, utf8);
  return "'" + std::string(utf8, static_cast<std::size_t>(n)) + "'";
}

std::string shortest_number(double value) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double; it
  // adds no terminator, hence the end pointer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string exercise_file_path(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / (name + ".png")).string();
}

}  // namespace cv
