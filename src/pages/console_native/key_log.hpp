#pragma once
// The diagnostic line of one key on the console. Only keys that carry no text
// (modifiers, function and navigation keys) are named; a character key shows
// as "-", so a password typed into the guest never reaches standard error.

#include <cstdint>
#include <string>

namespace cv {

bool key_is_named_in_log(std::uint32_t keysym);
// "console: key down keycode 37 keysym 0xffe3", or "... keycode - keysym -".
std::string console_key_line(bool down, std::uint32_t keycode, std::uint32_t keysym);

}  // namespace cv
