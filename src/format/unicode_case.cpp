/*
 * Decodes and encodes UTF-8 one character at a time, and classifies and upper-cases code points.
 * decode_at turns bytes into a code point, and append_upper writes the upper-case form through
 * append_utf8. The case data comes from two tables searched by bisection, so both must stay sorted
 * by source code point.
 */
#include "format/unicode_case.hpp"

#include <algorithm>

namespace cv::unicode {

// pos must be below text.size(), since the lead byte is read at once. Each malformed form reports
// length 1, so a caller goes on at the next byte. For C3 A9 the lead gives 3, and (3 << 6) | 0x29
// is 0xE9.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes can't lead, C0 and C1 could only start overlong forms, and F5 and above
    // only values past U+10FFFF.
    return {lead, 1, false};
  }
  if (pos + length > text.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return {lead, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {lead, 1, false};
  return {cp, length, true};
}

// The reverse of decode_at: 0xE9 is below 0x800, so it becomes 0xC0 | 3 and 0x80 | 0x29, the bytes
// C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

void append_upper(std::string& out, char32_t cp) {
  const CaseExpansion* exp_end = kUpperExpansions + kUpperExpansionCount;
  // Expansions are looked up first because they can yield several characters, which a run's single
  // delta can't express.
  const CaseExpansion* exp = std::lower_bound(
      kUpperExpansions, exp_end, cp, [](const CaseExpansion& e, char32_t c) { return e.from < c; });
  if (exp != exp_end && exp->from == cp) {
    for (char32_t to : exp->to) {
      // Zeros fill the unused places of an entry and aren't written.
      if (to != 0) append_utf8(out, to);
    }
    return;
  }

  const CaseRun* run_end = kUpperRuns + kUpperRunCount;
  // The last run starting at or before cp.
  const CaseRun* run = std::upper_bound(kUpperRuns, run_end, cp,
                                        [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (run != kUpperRuns) {
    --run;
    // Only every stride-th code point of a run changes: with stride 2, first and first + 2 are
    // mapped, while first + 1 falls through and is written unchanged.
    if (cp <= run->last && (cp - run->first) % static_cast<char32_t>(run->stride) == 0) {
      // Added as a signed 64-bit number, so that a negative delta works on the unsigned code
      // point.
      append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta));
      return;
    }
  }
  append_utf8(out, cp);
}

}  // namespace cv::unicode
