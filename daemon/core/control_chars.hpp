#pragma once
// Text that reaches QEMU options, file names or the monitor holds no control characters;
// names the engine cleans hold no bidirectional controls either.

#include <algorithm>
#include <string>
#include <string_view>

namespace cvd {

// Whether `s` holds a C0 control character or DEL.
inline bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The bidirectional controls: U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069.
inline bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the bidirectional control (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) in UTF-8 at the start of `s`, 0 when none starts there. They reorder
// what a name shows ("txt.exe" reads "exe.txt") and show nothing themselves.
inline std::size_t bidi_control_at(std::string_view s) {
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
  if (byte(0) != 0xE2) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  const bool marks = b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE));
  const bool isolates = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
  return marks || isolates ? 3 : 0;
}

// `s` without its bidirectional controls.
inline std::string without_bidi_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = bidi_control_at(s.substr(i))) {
      i += n;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// A machine name as the engine takes it from a request or a file: without
// bidirectional controls, blanks trimmed at both ends.
inline std::string cleaned_name(std::string_view raw) {
  const std::string s = without_bidi_controls(raw);
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace cvd
