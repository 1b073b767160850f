#pragma once
// Text that reaches QEMU options, file names or the monitor holds no control characters.

#include <algorithm>
#include <string_view>

namespace cvd {

// Whether `s` holds a C0 control character or DEL.
inline bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace cvd
