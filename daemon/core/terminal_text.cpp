#include "core/terminal_text.hpp"

namespace cvd {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\a';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';

bool is_intermediate(unsigned char c) { return c >= 0x20 && c <= 0x2f; }

}  // namespace

std::string TerminalTextFilter::feed(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      // A terminal moves to the next line even inside a sequence; a string
      // (a title, say) never spans lines, so one still open here was broken.
      if (state_ == State::String || state_ == State::StringEscape) state_ = State::Text;
      out += ch;
      continue;
    }
    switch (state_) {
      case State::Text:
        if (ch == kEsc) {
          state_ = State::Escape;
        } else {
          out += ch;
        }
        break;
      case State::Escape:
        if (ch == '[') {
          state_ = State::Csi;
        } else if (ch == ']' || ch == 'P' || ch == 'X' || ch == '^' || ch == '_') {
          state_ = State::String;  // OSC, DCS, SOS, PM, APC
          string_ends_at_bel_ = ch == ']';
        } else if (is_intermediate(c)) {
          state_ = State::EscapeIntermediate;  // "ESC ( B" and its kind
        } else if (ch == kEsc) {
          // a new escape begins
        } else if (c < 0x20 && ch != kCan && ch != kSub) {
          out += ch;  // a control inside a sequence still acts; the sequence goes on
        } else if (c >= 0x80) {
          state_ = State::Text;  // no sequence after all: the text goes on
          out += ch;
        } else {
          state_ = State::Text;  // a two-byte escape ("ESC 7", "ESC ="), or one cancelled
        }
        break;
      case State::EscapeIntermediate:
        if (ch == kEsc) {
          state_ = State::Escape;
        } else if (is_intermediate(c)) {
          // more intermediates
        } else if (c < 0x20 && ch != kCan && ch != kSub) {
          out += ch;
        } else {
          state_ = State::Text;
          if (c >= 0x80) out += ch;
        }
        break;
      case State::Csi:
        if (ch == kEsc) {
          state_ = State::Escape;
        } else if (c >= 0x40 && c <= 0x7e) {
          state_ = State::Text;  // the final byte
        } else if (ch == kCan || ch == kSub) {
          state_ = State::Text;
        } else if (c < 0x20) {
          out += ch;
        } else if (c >= 0x80) {
          // Not part of any sequence: the sequence was broken, the text goes on.
          state_ = State::Text;
          out += ch;
        }
        // parameters and intermediates (0x20..0x3f) and DEL are swallowed
        break;
      case State::String:
        if (ch == kEsc) {
          state_ = State::StringEscape;
        } else if ((ch == kBel && string_ends_at_bel_) || ch == kCan || ch == kSub) {
          state_ = State::Text;
        }
        break;
      case State::StringEscape:
        if (ch == '\\') {
          state_ = State::Text;  // ST
        } else if (ch == kEsc) {
          // still waiting for the backslash
        } else {
          // Any other escape ends the string and is itself a sequence.
          state_ = State::Escape;
          out += feed(std::string_view(&ch, 1));
        }
        break;
    }
  }
  return out;
}

std::string strip_terminal_sequences(std::string_view text) { return TerminalTextFilter().feed(text); }

}  // namespace cvd
