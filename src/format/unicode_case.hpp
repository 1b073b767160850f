#pragma once
// The little of Unicode the text transforms need, carried here so the pure core
// depends on no platform library: UTF-8 decoding and encoding, the White_Space
// property, and the full upper-case mapping (unicode_case_table.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv::unicode {

// Code points first..last, every stride-th, map to code point + delta.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int8_t stride;
  std::int32_t delta;
};
// A code point whose mapping is two or three code points (unused slots are 0).
struct CaseExpansion {
  char32_t from;
  char32_t to[3];
};
extern const CaseRun kUpperRuns[];
extern const std::size_t kUpperRunCount;
extern const CaseExpansion kUpperExpansions[];
extern const std::size_t kUpperExpansionCount;

// One character of UTF-8 text at `pos`: its code point and its length in bytes.
// A byte that starts no well-formed sequence is one character of length 1 with
// `valid` false, so malformed text is carried through byte for byte.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Decoded decode_at(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t code_point);

bool is_white_space(char32_t code_point);

// Appends the full upper-case mapping of one code point (itself when it has none).
void append_upper(std::string& out, char32_t code_point);

}  // namespace cv::unicode
