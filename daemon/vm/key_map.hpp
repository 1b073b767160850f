#pragma once
// QEMU's key names (qcodes) and typing text as US-layout key presses.

#include <string>
#include <string_view>
#include <vector>

namespace cvd {

bool is_qcode(std::string_view name);

// One character as the keys pressed together for it ("A" → shift, a).
struct KeyChord {
  std::vector<std::string> keys;
};

struct TypedText {
  std::vector<KeyChord> chords;  // in order, one send-key each
  std::string skipped;           // characters with no key, once each, in order
};

TypedText text_to_keys(std::string_view utf8);

}  // namespace cvd
