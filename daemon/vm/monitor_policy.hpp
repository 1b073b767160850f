#pragma once
// Which human-monitor commands the engine passes to QEMU.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// The command word as QEMU's monitor reads it: up to a space or a "/" (which starts
// a format, as in "x/4x 0"). Empty for a blank command.
std::string_view monitor_command_word(std::string_view command);

// The command word when it may not be passed on; nullopt when allowed.
std::optional<std::string> refused_monitor_word(std::string_view command);

}  // namespace cvd
