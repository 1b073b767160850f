#pragma once
// Which human-monitor commands the engine passes to QEMU.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

// The first word of a command when it may not be passed on; nullopt when allowed.
std::optional<std::string> refused_monitor_word(std::string_view command);

}  // namespace cvd
