#include "vm/monitor_policy.hpp"

#include <algorithm>
#include <array>

namespace cvd {

std::string_view monitor_command_word(std::string_view command) {
  const std::size_t b = command.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const std::size_t e = command.find_first_of(" \t\r\n/", b);
  return command.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

std::optional<std::string> refused_monitor_word(std::string_view command) {
  // Only words that cannot write host files, open listeners or add backends.
  static constexpr std::array<std::string_view, 25> kAllowed{
      "info", "help", "?", "system_powerdown", "system_reset", "system_wakeup", "stop", "cont", "c",
      "sendkey", "nmi", "balloon", "set_link", "boot_set", "eject", "x", "xp", "p", "print",
      "mouse_move", "mouse_button", "mouse_set", "announce_self", "quit", "q"};
  const std::string_view word = monitor_command_word(command);
  if (std::find(kAllowed.begin(), kAllowed.end(), word) != kAllowed.end()) return std::nullopt;
  if (!word.empty()) return std::string(word);
  // Blank, or no word before a "/": named by what was typed up to the first space.
  const std::size_t b = command.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(command.substr(b, command.find_first_of(" \t", b) - b));
}

}  // namespace cvd
