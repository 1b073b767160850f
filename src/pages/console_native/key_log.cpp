#include "pages/console_native/key_log.hpp"

#include <cstdio>

namespace cv {

bool key_is_named_in_log(std::uint32_t k) {
  const bool modifier = (k >= 0xffe1 && k <= 0xffee)     // Shift, Control, Caps Lock, Meta, Alt, Super, Hyper
                        || (k >= 0xfe01 && k <= 0xfe13)  // ISO level and group shifts and locks
                        || k == 0xff7e || k == 0xff7f || k == 0xff14;  // Mode switch, Num Lock, Scroll Lock
  const bool function = k >= 0xffbe && k <= 0xffe0;                    // F1 to F35
  const bool navigation = (k >= 0xff50 && k <= 0xff58)                 // Home, arrows, Page Up/Down, End, Begin
                          || (k >= 0xff95 && k <= 0xff9f)              // the same on the keypad, Insert, Delete
                          || k == 0xff63 || k == 0xffff;               // Insert, Delete
  return modifier || function || navigation;
}

std::string console_key_line(bool down, std::uint32_t keycode, std::uint32_t keysym) {
  std::string line = std::string("console: key ") + (down ? "down" : "up");
  if (!key_is_named_in_log(keysym)) return line + " keycode - keysym -";
  char buf[64];
  std::snprintf(buf, sizeof buf, " keycode %u keysym %#x", keycode, keysym);
  return line + buf;
}

}  // namespace cv
