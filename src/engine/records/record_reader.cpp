/*
 * Turns JSON into records by passing events to a stack of frames. run_text gets the events from
 * the library's SAX parser, fed through an iterator that counts lines and columns; run_value gets
 * them from feed(), which walks a value already parsed. Both end in Driver::deliver, which hands
 * an event to the top frame, and a frame writes straight into the target it was given. The driver
 * keeps the first error and passes nothing on after it. On the text road the iterators, the
 * handler and the driver share one TextPosition, which must outlive them.
 */
#include "engine/records/record_reader.hpp"

#include <cmath>
#include <iterator>

namespace cv::records {

// Where the text road stands, kept by the counting iterator below.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  // The position before the last character; at() goes back to it when that character only served
  // to end a number.
  std::size_t prev_line = 1;
  std::size_t prev_column = 0;
  bool end_seen = false;     // the reader asked past the last character
  bool number_event = false; // a number's end is known only one character later
  bool in_string = false;
  bool escaped = false;
  char last_mark = 0;  // the last two characters outside texts that are not blanks
  char prev_mark = 0;

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void consume(char c) {
    prev_line = line;
    prev_column = column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!blank(c)) {
      // Only the opening quote of a text becomes a mark. Its content and closing quote do not, so
      // a comma or bracket inside a text can't pass for punctuation. After ["a",] the two marks
      // are the comma and the closing bracket.
      prev_mark = last_mark;
      last_mark = c;
      in_string = c == '"';
    }
  }

  // The position of the last character of the token just read.
  std::pair<std::size_t, std::size_t> at() const {
    // In [12,5] the comma is already consumed when 12 is reported, so the column stands at 4
    // though the number ended at 3. If the text ends right after the number, nothing extra was
    // consumed and the current position is the right one.
    if (number_event && !end_seen) return {prev_line, prev_column};
    return {line, column};
  }
};

namespace {

// An input iterator over the text that counts lines and columns as the JSON
// reader consumes it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one TextPosition, so a character must be stepped over by only one of them, or it
  // would be counted twice.
  CountingIterator(const char* at, TextPosition* position) : at_(at), position_(position) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    position_->consume(*at_);
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // The reader compares with the end before every character it takes.
  bool operator==(const CountingIterator& other) const {
    // Comparing has a side effect: reaching the end is recorded here, since no character is
    // consumed for it.
    bool at_end = at_ == other.at_;
    if (at_end) position_->end_seen = true;
    return at_end;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* at_;
  TextPosition* position_;
};

// Message texts carry at most a short, clean excerpt of what was read.
std::string excerpt(std::string_view text) {
  // Counted in bytes of output and tested before a piece is added, so no escape or UTF-8 sequence
  // is cut. With 39 bytes out, a control character still adds its six and makes 45; the ellipsis
  // follows only if more text is left.
  constexpr std::size_t kMax = 40;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= kMax) {
      out += "…";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The lead byte gives the length of the sequence: 0xe2 means 3 bytes. A stray continuation
      // byte such as 0x80 gives 0 and is treated as invalid.
      std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
      // The size test comes first because the loop below would otherwise read past the end when a
      // sequence is cut short.
      bool ok = len >= 2 && c < 0xf5 && i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (ok) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        // One U+FFFD stands for one bad byte, and reading resumes at the very next byte, so a
        // valid sequence right behind it is kept.
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  return out;
}

// A stored float no longer has its original spelling, so it is printed with dump(), unlike in
// describe(), which quotes the literal.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::string: return "string \"" + excerpt(v.get_ref<const std::string&>()) + "\"";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    default: return "binary data";
  }
}

// Quotes the event's text, so a frame must report an error before it moves that text away.
std::string describe(const Event& e) {
  switch (e.type) {
    case Ev::Null: return "null";
    case Ev::Bool: return e.b ? "boolean `true`" : "boolean `false`";
    case Ev::Int: return "integer `" + std::to_string(e.i) + "`";
    case Ev::Uint: return "integer `" + std::to_string(e.u) + "`";
    case Ev::Float: return "floating point `" + excerpt(e.literal) + "`";
    case Ev::String: return "string \"" + excerpt(*e.text) + "\"";
    case Ev::BeginObject: return "map";
    case Ev::BeginArray: return "sequence";
    case Ev::Whole: return describe_value(*e.whole);
    default: return "binary data";
  }
}

// For a value of the right kind but out of range; type_error is for the wrong kind.
Step invalid_value(Driver& d, const Event& e, std::string_view expected) {
  return d.fail("invalid value: " + describe(e) + ", expected " + std::string(expected));
}

// Moves the text out of the event, which empties the parser's buffer or, on the value road, the
// string in the caller's value.
class StringFrame final : public Frame {
 public:
  explicit StringFrame(std::string* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    // Refusing the whole makes feed() send the same value again as a plain event, so the check
    // below serves both roads.
    if (e.type == Ev::Whole) return Step::Decline;
    if (e.type != Ev::String) return type_error(d, e, "a string");
    *target_ = std::move(*e.text);
    return Step::Done;
  }

 private:
  std::string* target_;
};

// A machine state's wire word.
class MachineStateFrame final : public Frame {
 public:
  explicit MachineStateFrame(MachineState* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    if (e.type == Ev::Whole) return Step::Decline;
    if (e.type != Ev::String) return type_error(d, e, "a string");
    *target_ = MachineState::from_wire(*e.text);
    return Step::Done;
  }

 private:
  MachineState* target_;
};

// Reads whole numbers only: 1.0 arrives as Float and is a type error. The target is written after
// the range check, so the narrowing cast can't change the number.
template <class T>
class IntegerFrame final : public Frame {
 public:
  explicit IntegerFrame(T* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    constexpr std::string_view expected =
        sizeof(T) == 8 ? "a signed 64-bit integer" : "a signed 32-bit integer";
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    switch (e.type) {
      case Ev::Whole: return Step::Decline;
      case Ev::Int:
        // Can only fail for the 32-bit form: -2147483649 is below its lowest value and is refused.
        if (e.i < lo || e.i > hi) return invalid_value(d, e, expected);
        *target_ = static_cast<T>(e.i);
        return Step::Done;
      case Ev::Uint:
        // The parser reports numbers without a minus sign as unsigned, so this is the usual way
        // for positive ones. The limit is widened to unsigned to keep the comparison free of sign
        // mixing: for 32 bits 2147483647 passes and 2147483648 does not.
        if (e.u > static_cast<std::uint64_t>(hi)) return invalid_value(d, e, expected);
        *target_ = static_cast<T>(e.u);
        return Step::Done;
      default: return type_error(d, e, expected);
    }
  }

 private:
  T* target_;
};

// Takes integers as well as floats. An integer beyond 2^53 is rounded to the nearest double:
// 9007199254740993 is stored as 9007199254740992.
class NumberFrame final : public Frame {
 public:
  explicit NumberFrame(double* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    switch (e.type) {
      case Ev::Whole: return Step::Decline;
      case Ev::Int: *target_ = static_cast<double>(e.i); return Step::Done;
      case Ev::Uint: *target_ = static_cast<double>(e.u); return Step::Done;
      case Ev::Float:
        // Matters on the value road, where a double can hold NaN or infinity. In text the parser
        // itself rejects an overflowing number such as 1e999.
        if (!std::isfinite(e.d)) return invalid_value(d, e, "a finite number");
        *target_ = e.d;
        return Step::Done;
      default: return type_error(d, e, "a number");
    }
  }

 private:
  double* target_;
};

// Strict: the numbers 0 and 1 and the text "true" are type errors.
class BoolFrame final : public Frame {
 public:
  explicit BoolFrame(bool* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    if (e.type == Ev::Whole) return Step::Decline;
    if (e.type != Ev::Bool) return type_error(d, e, "a boolean");
    *target_ = e.b;
    return Step::Done;
  }

 private:
  bool* target_;
};

// Any JSON value, kept as it is: taken over whole on the value road, built
// from the events on the text road (a repeated key keeps its last value).
class AnyFrame final : public Frame {
 public:
  explicit AnyFrame(nlohmann::json* target) : target_(target) {}
  Step on_event(Driver&, const Event& e) override {
    switch (e.type) {
      // Moves the caller's value out instead of copying it, so the source is no longer intact
      // afterwards.
      case Ev::Whole: *target_ = std::move(*e.whole); return Step::Done;
      case Ev::Null: return put(nullptr);
      case Ev::Bool: return put(e.b);
      case Ev::Int: return put(e.i);
      case Ev::Uint: return put(e.u);
      case Ev::Float: return put(e.d);
      case Ev::String: return put(std::move(*e.text));
      // The result of put() can be dropped here and in the next case: a container that was just
      // opened continues until its end event.
      case Ev::BeginObject: put(nlohmann::json::object()); return Step::Continue;
      case Ev::BeginArray: put(nlohmann::json::array()); return Step::Continue;
      case Ev::Key: key_ = std::move(*e.text); return Step::Continue;
      case Ev::EndObject:
      case Ev::EndArray:
        // The end event closes the innermost container; the value is complete when the outermost
        // one closes.
        open_.pop_back();
        return open_.empty() ? Step::Done : Step::Continue;
      default: return put(nullptr);
    }
  }

 private:
  // Stores a value where the walk stands and, if it is a container, makes it the place for what
  // follows. For {"a":[1]} the object goes to the target, the array to its member a, and 1 to the
  // end of that array.
  Step put(nlohmann::json value) {
    bool container = value.is_structured();
    nlohmann::json* slot;
    if (open_.empty()) {
      slot = target_;
    } else if (open_.back()->is_array()) {
      // The slot is made first so that its address can be kept in open_. It stays valid because
      // this array grows again only after the container in the slot is closed and popped.
      open_.back()->push_back(nlohmann::json());
      slot = &open_.back()->back();
    } else {
      // A repeated key finds the existing member, which the assignment below overwrites.
      slot = &(*open_.back())[key_];
    }
    *slot = std::move(value);
    if (container) {
      open_.push_back(slot);
      return Step::Continue;
    }
    return open_.empty() ? Step::Done : Step::Continue;
  }

  nlohmann::json* target_;
  std::vector<nlohmann::json*> open_;  // containers still open, outermost first
  std::string key_;
};

// A member that is no field: read over, whatever it holds.
class SkipFrame final : public Frame {
 public:
  // Counts open containers instead of storing anything. For [[1]] the level goes 1, 2, stays 2 for
  // the number, then 1 and 0, where the member ends; a plain value ends it at level 0. On the text
  // road the skipped part is still checked for syntax and counts towards the depth limit.
  Step on_event(Driver&, const Event& e) override {
    switch (e.type) {
      case Ev::Whole: return Step::Done;
      case Ev::BeginObject:
      case Ev::BeginArray: ++level_; return Step::Continue;
      case Ev::EndObject:
      case Ev::EndArray: return --level_ == 0 ? Step::Done : Step::Continue;
      case Ev::Key: return Step::Continue;
      default: return level_ == 0 ? Step::Done : Step::Continue;
    }
  }

 private:
  int level_ = 0;
};

// Takes the JSON reader's events and hands them to the driver.
class SaxHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SaxHandler(Driver& driver, TextPosition& position) : d_(driver), position_(position) {}

  bool null() override { return send(Event{Ev::Null}); }
  bool boolean(bool v) override {
    Event e{Ev::Bool};
    e.b = v;
    return send(e);
  }
  bool number_integer(number_integer_t v) override {
    Event e{Ev::Int};
    e.i = v;
    return send_number(e);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Event e{Ev::Uint};
    e.u = v;
    return send_number(e);
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    Event e{Ev::Float};
    e.d = v;
    e.literal = literal;
    return send_number(e);
  }
  // The parser lends its own string and allows it to be moved from, so the event carries a pointer
  // instead of a copy.
  bool string(string_t& v) override {
    Event e{Ev::String};
    e.text = &v;
    return send(e);
  }
  bool binary(binary_t&) override { return send(Event{Ev::Other}); }
  bool start_object(std::size_t) override { return send(Event{Ev::BeginObject}); }
  bool key(string_t& v) override {
    Event e{Ev::Key};
    e.text = &v;
    return send(e);
  }
  bool end_object() override { return send(Event{Ev::EndObject}); }
  bool start_array(std::size_t) override { return send(Event{Ev::BeginArray}); }
  bool end_array() override { return send(Event{Ev::EndArray}); }

  // Returning false ends the parse. The order of the tests matters: an error already recorded
  // wins, and once the top value is complete whatever the parser disliked is text behind it, as in
  // {} x.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (d_.failed()) return false;
    if (d_.complete()) {
      // Worked out from the marks, as the parser only calls the bracket unexpected: in [1,] the
      // last two marks are the comma and the closing bracket.
      d_.fail("trailing characters");
    } else if ((position_.last_mark == ']' || position_.last_mark == '}') && position_.prev_mark == ',') {
      d_.fail("trailing comma");
    } else {
      d_.fail(syntax_message(ex.what()));
    }
    return false;
  }

 private:
  // False makes the parser stop, and only a failure does that; the other steps let it go on.
  bool send(const Event& e) { return d_.deliver(e) != Step::Fail; }
  bool send_number(const Event& e) {
    // Set only while the number is delivered, so that an error about it steps back one character
    // and later errors do not.
    position_.number_event = true;
    bool ok = send(e);
    position_.number_event = false;
    return ok;
  }

  // The reader's own words, without its prefix, its position (ours is added)
  // or the raw text it last read.
  static std::string syntax_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    std::string out;
    auto read = what.find("; last read: '");
    if (read == std::string_view::npos) {
      out = std::string(what);
    } else {
      out = std::string(what.substr(0, read));
      // The expected part comes after the raw text and is kept. It is searched from the end
      // because the raw text could contain the same words.
      auto expected = what.rfind("; expected ");
      if (expected != std::string_view::npos && expected > read) out += what.substr(expected);
    }
    return excerpt_message(out);
  }

  static std::string excerpt_message(const std::string& message) {
    std::string out;
    for (char c : message) {
      unsigned char u = static_cast<unsigned char>(c);
      // Works on single bytes, so a two-byte letter becomes two question marks.
      out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return out;
  }

  Driver& d_;
  TextPosition& position_;
};

// Walks a value and sends the events the parser would send for its text. The value is used up on
// the way, since frames may move strings or whole members out of it. The recursion is bounded by
// the depth check in deliver(), which fails before a container beyond the limit is entered.
Step feed(Driver& d, nlohmann::json& value) {
  Event whole{Ev::Whole};
  whole.whole = &value;
  Step step = d.deliver(whole);
  // Any answer but Decline settles the value: it was taken whole or the read failed.
  if (step != Step::Decline) return step;

  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      if (d.deliver(Event{Ev::BeginObject}) == Step::Fail) return Step::Fail;
      for (auto it = value.begin(); it != value.end(); ++it) {  // ascending byte order of keys
        // Copied because a frame may move from the text, while a key inside the object is const.
        std::string key = it.key();
        Event k{Ev::Key};
        k.text = &key;
        if (d.deliver(k) == Step::Fail) return Step::Fail;
        if (feed(d, it.value()) == Step::Fail) return Step::Fail;
      }
      return d.deliver(Event{Ev::EndObject});
    }
    case Type::array: {
      Event begin{Ev::BeginArray};
      // Lets a record read from an array name the real length in its error; in text the length
      // isn't known at the start.
      begin.size = value.size();
      if (d.deliver(begin) == Step::Fail) return Step::Fail;
      for (auto& element : value) {
        if (feed(d, element) == Step::Fail) return Step::Fail;
      }
      return d.deliver(Event{Ev::EndArray});
    }
    case Type::null: return d.deliver(Event{Ev::Null});
    case Type::boolean: {
      Event e{Ev::Bool};
      e.b = value.get<bool>();
      return d.deliver(e);
    }
    case Type::number_integer: {
      Event e{Ev::Int};
      e.i = value.get<std::int64_t>();
      return d.deliver(e);
    }
    case Type::number_unsigned: {
      Event e{Ev::Uint};
      e.u = value.get<std::uint64_t>();
      return d.deliver(e);
    }
    case Type::number_float: {
      Event e{Ev::Float};
      e.d = value.get<double>();
      // dump() writes null for NaN and infinity, so they are spelled out for the message. The
      // string is a local because the event only holds a view of it until deliver() returns.
      std::string literal = std::isnan(e.d) ? "NaN" : std::isinf(e.d) ? (e.d > 0 ? "inf" : "-inf") : value.dump();
      e.literal = literal;
      return d.deliver(e);
    }
    case Type::string: {
      Event e{Ev::String};
      e.text = &value.get_ref<std::string&>();
      return d.deliver(e);
    }
    default: return d.deliver(Event{Ev::Other});
  }
}

}  // namespace

// Outside the unnamed namespace because the frame templates in the header call it too.
Step type_error(Driver& d, const Event& e, std::string_view expected) {
  return d.fail("invalid type: " + describe(e) + ", expected " + std::string(expected));
}

Step Driver::deliver(const Event& e) {
  if (failed_) return Step::Fail;
  if (e.type == Ev::BeginObject || e.type == Ev::BeginArray) {
    // Exactly kMaxDepth containers may be open at once; the next one fails.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  } else if (e.type == Ev::EndObject || e.type == Ev::EndArray) {
    --depth_;
  }
  started_ = true;
  for (;;) {
    // The top frame was popped when its value ended, so an event that still arrives belongs to a
    // second value.
    if (stack_.empty()) return fail("trailing characters");
    // A forwarded event goes round again to the child just pushed. Decline leaves the stack as it
    // is, so a child pushed for the Whole event stays on top and receives the parts that feed()
    // sends next.
    switch (stack_.back()->on_event(*this, e)) {
      case Step::Continue: return Step::Continue;
      case Step::Forward: continue;
      case Step::Decline: return Step::Decline;
      case Step::Fail: return Step::Fail;
      case Step::Done: return pop_done();
    }
  }
}

// Removes the finished frame and tells its parent, which may be finished as well. For an optional
// integer in a record the integer frame goes, the optional frame answers Done and goes too, and
// the record frame answers Continue.
Step Driver::pop_done() {
  for (;;) {
    stack_.pop_back();
    if (stack_.empty()) return Step::Continue;
    Step step = stack_.back()->on_child_done(*this);
    if (step != Step::Done) return step;
  }
}

// The first error wins. The position is taken at this moment, so a frame has to fail while the
// offending event is being delivered.
Step Driver::fail(std::string message) {
  if (failed_) return Step::Fail;
  failed_ = true;
  error_.message = std::move(message);
  if (position_) {
    auto [line, column] = position_->at();
    error_.line = line;
    error_.column = column;
    error_.message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return Step::Fail;
}

// The frame keeps the bare pointer and owns nothing, so the target must stay where it is until the
// frame is popped. The same holds for the functions below.
std::unique_ptr<Frame> make_frame(std::string* target) { return std::make_unique<StringFrame>(target); }
std::unique_ptr<Frame> make_frame(std::int64_t* target) {
  return std::make_unique<IntegerFrame<std::int64_t>>(target);
}
std::unique_ptr<Frame> make_frame(std::int32_t* target) {
  return std::make_unique<IntegerFrame<std::int32_t>>(target);
}
std::unique_ptr<Frame> make_frame(double* target) { return std::make_unique<NumberFrame>(target); }
std::unique_ptr<Frame> make_frame(bool* target) { return std::make_unique<BoolFrame>(target); }
std::unique_ptr<Frame> make_frame(MachineState* target) { return std::make_unique<MachineStateFrame>(target); }
std::unique_ptr<Frame> make_frame(nlohmann::json* target) { return std::make_unique<AnyFrame>(target); }
std::unique_ptr<Frame> make_skip_frame() { return std::make_unique<SkipFrame>(); }

bool run_text(std::string_view text, std::unique_ptr<Frame> top, ReadError& error) {
  TextPosition position;
  Driver driver(&position);
  driver.push(std::move(top));
  // The reader would pass over a byte order mark; it is not a blank.
  if (text.starts_with("\xEF\xBB\xBF")) {
    position.consume(text[0]);
    driver.fail("expected value, found a byte order mark");
    error = driver.take_error();
    return false;
  }
  SaxHandler handler(driver, position);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Strict mode makes the parser object to text after the value, which parse_error() then reports
  // as trailing characters.
  bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &position), CountingIterator(end, &position),
                                      &handler, nlohmann::json::input_format_t::json, /*strict=*/true);
  // The parser was content but the top frame still waits for events, so the target is not fully
  // read.
  if (ok && !driver.complete()) {
    driver.fail("EOF while parsing a value");
    ok = false;
  }
  if (!ok) {
    // Makes sure that a false result comes with a message.
    if (!driver.failed()) driver.fail("syntax error");
    error = driver.take_error();
  }
  return ok;
}

// Runs without a position, so errors carry no line or column. The value must not be relied on
// afterwards, whether the read succeeds or not, as parts of it may have been moved out.
bool run_value(nlohmann::json& value, std::unique_ptr<Frame> top, ReadError& error) {
  Driver driver(nullptr);
  driver.push(std::move(top));
  Step step = feed(driver, value);
  if (step == Step::Fail || !driver.complete()) {
    if (!driver.failed()) driver.fail("internal error while reading");
    error = driver.take_error();
    return false;
  }
  return true;
}

}  // namespace cv::records
