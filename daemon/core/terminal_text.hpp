#pragma once
// What a guest's terminal output reads as plain text: its control sequences
// (CSI, OSC, DCS and the other strings, two- and three-byte escapes) removed,
// everything else passed on. Output arrives in pieces, and a sequence may be
// cut anywhere, so the filter keeps its place between pieces.

#include <string>
#include <string_view>

namespace cvd {

class TerminalTextFilter {
 public:
  // The text of `chunk` without the sequences in it, including the rest of
  // one a previous chunk began. Line feeds always pass: a sequence broken by
  // one (or a string left open) costs at most its line.
  std::string feed(std::string_view chunk);

 private:
  enum class State { Text, Escape, EscapeIntermediate, Csi, String, StringEscape };
  State state_ = State::Text;
  bool string_ends_at_bel_ = false;  // OSC ends at BEL too, other strings only at ST
};

// The whole of `text` through a new filter.
std::string strip_terminal_sequences(std::string_view text);

}  // namespace cvd
