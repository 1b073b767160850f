/*
 * Checks key names against a fixed list and turns text into key chords for a US keyboard.
 * text_to_keys walks the string one UTF-8 character at a time, looks up single bytes in the layout
 * table, and gives one chord per character found there. Characters without a key are gathered in
 * `skipped` instead of failing the call. Nothing checks the table against the name list, so a key
 * added to the layout must be spelled as it is in kQcodes.
 */
#include "vm/key_map.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace cvd {
namespace {

// QEMU 7.2's QKeyCode values, as its QMP schema lists them.
constexpr std::array<std::string_view, 150> kQcodes{
    "unmapped", "shift", "shift_r", "alt", "alt_r", "ctrl", "ctrl_r", "menu", "esc", "1", "2", "3", "4",
    "5", "6", "7", "8", "9", "0", "minus", "equal", "backspace", "tab", "q", "w", "e", "r", "t", "y", "u",
    "i", "o", "p", "bracket_left", "bracket_right", "ret", "a", "s", "d", "f", "g", "h", "j", "k", "l",
    "semicolon", "apostrophe", "grave_accent", "backslash", "z", "x", "c", "v", "b", "n", "m", "comma",
    "dot", "slash", "asterisk", "spc", "caps_lock", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
    "f10", "num_lock", "scroll_lock", "kp_divide", "kp_multiply", "kp_subtract", "kp_add", "kp_enter",
    "kp_decimal", "sysrq", "kp_0", "kp_1", "kp_2", "kp_3", "kp_4", "kp_5", "kp_6", "kp_7", "kp_8", "kp_9",
    "less", "f11", "f12", "print", "home", "pgup", "pgdn", "end", "left", "up", "down", "right", "insert",
    "delete", "stop", "again", "props", "undo", "front", "copy", "open", "paste", "find", "cut", "lf",
    "help", "meta_l", "meta_r", "compose", "pause", "ro", "hiragana", "henkan", "yen", "muhenkan",
    "katakanahiragana", "kp_comma", "kp_equals", "power", "sleep", "wake", "audionext", "audioprev",
    "audiostop", "audioplay", "audiomute", "volumeup", "volumedown", "mediaselect", "mail", "calculator",
    "computer", "ac_home", "ac_back", "ac_forward", "ac_refresh", "ac_bookmarks", "lang1", "lang2"};

// Printable ASCII on a US keyboard: the key, and whether shift is held.
struct UsKey {
  const char* key;
  bool shift;
};

// Built on the first call and only read afterwards; the language makes that first initialization
// safe when threads race. The returned reference stays valid until the program exits.
const std::map<char, UsKey>& us_layout() {
  static const std::map<char, UsKey> m = [] {
    std::map<char, UsKey> t;
    static const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                    "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (int i = 0; i < 10; ++i) t['0' + i] = {digits[i], false};
    for (int i = 0; i < 26; ++i) {
      t['a' + i] = {letters[i], false};
      // Both cases share one key and differ only in shift: 'a' gives "a", 'A' gives shift and "a".
      t['A' + i] = {letters[i], true};
    }
    const std::pair<char, UsKey> rest[] = {
        {' ', {"spc", false}},          {'\n', {"ret", false}},         {'\t', {"tab", false}},
        {'-', {"minus", false}},        {'_', {"minus", true}},         {'=', {"equal", false}},
        {'+', {"equal", true}},         {'[', {"bracket_left", false}}, {'{', {"bracket_left", true}},
        {']', {"bracket_right", false}}, {'}', {"bracket_right", true}}, {'\\', {"backslash", false}},
        {'|', {"backslash", true}},     {';', {"semicolon", false}},    {':', {"semicolon", true}},
        {'\'', {"apostrophe", false}},  {'"', {"apostrophe", true}},    {'`', {"grave_accent", false}},
        {'~', {"grave_accent", true}},  {',', {"comma", false}},        {'<', {"comma", true}},
        {'.', {"dot", false}},          {'>', {"dot", true}},           {'/', {"slash", false}},
        {'?', {"slash", true}},         {'!', {"1", true}},             {'@', {"2", true}},
        {'#', {"3", true}},             {'$', {"4", true}},             {'%', {"5", true}},
        {'^', {"6", true}},             {'&', {"7", true}},             {'*', {"8", true}},
        {'(', {"9", true}},             {')', {"0", true}},
    };
    for (const auto& [c, k] : rest) t[c] = k;
    return t;
  }();
  return m;
}

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
  // so 3; 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x80 matches none and counts as 1.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, so the caller never steps
  // past the end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

// The match is exact and case-sensitive: "ret" is found, "RET" is not.
bool is_qcode(std::string_view name) {
  return std::find(kQcodes.begin(), kQcodes.end(), name) != kQcodes.end();
}

TypedText text_to_keys(std::string_view s) {
  TypedText out;
  const auto& layout = us_layout();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length(s, i);
    // The layout holds only ASCII, so a longer sequence cannot be in it, and a stray byte of 0x80
    // or above is looked up but not found.
    auto it = n == 1 ? layout.find(s[i]) : layout.end();
    if (it == layout.end()) {
      std::string_view ch = s.substr(i, n);
      // A carriage return before a line feed is part of the line break.
      bool crlf = ch == "\r" && i + 1 < s.size() && s[i + 1] == '\n';
      if (!crlf && out.skipped.find(ch) == std::string::npos) out.skipped += ch;
    } else {
      KeyChord chord;
      // Shift goes in front of the key it modifies, so '!' becomes "shift", "1".
      if (it->second.shift) chord.keys.push_back("shift");
      chord.keys.push_back(it->second.key);
      out.chords.push_back(std::move(chord));
    }
    // n is at least 1, even for malformed input, so the loop always ends.
    i += n;
  }
  return out;
}

}  // namespace cvd
