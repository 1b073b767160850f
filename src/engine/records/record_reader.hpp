/*
 * Describes records as tables of fields and supplies the frames, driver and writers that work from
 * those tables. A FieldDesc binds a key to two functions generated from a member pointer: one
 * makes the frame that reads the member, the other writes it to an object. read_text and
 * read_value put a frame on a fresh T, run one road over it and return either the T or a
 * ReadError; write_record goes through the same table in the other direction. Frames hold plain
 * pointers into the record being filled, so a member must not move while its frame is on the
 * driver's stack.
 */
#pragma once
// Internal to the records: one reading machine for both roads. A record is
// described once (its fields, keys and presence classes); the same frames then
// read it from the JSON reader's events (text road) or from a generic value,
// and write it back. Included only by the records' own .cpp files.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/bounded_json.hpp"
#include "engine/records/json_text.hpp"
#include "engine/records/machine_state.hpp"
#include "engine/records/optional_json.hpp"
#include "engine/records/read_error.hpp"

namespace cv::records {

inline constexpr int kMaxDepth = kJsonMaxLevels;
// The largest size_t, standing for a length that isn't known, as in text.
inline constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

// Only Required is checked when a record ends. A field of the other two classes keeps the value it
// had in the fresh record.
enum class Presence { Required, Optional, Defaulted };

enum class Ev : std::uint8_t {
  Null, Bool, Int, Uint, Float, String, BeginObject, Key, EndObject, BeginArray, EndArray,
  Whole,  // value road: a whole value, offered first so it can be taken over at once
  Other,  // value road: a value kind JSON text cannot hold (binary, discarded)
};

// Only the members that belong to the type are filled in. Pointers and views are borrowed from the
// sender and hold only during the deliver() call, so a frame that needs the data later must move
// or copy it.
struct Event {
  explicit Event(Ev t) : type(t) {}
  Ev type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string* text = nullptr;        // String and Key: decoded, may be moved from
  std::string_view literal;           // Float: as written
  nlohmann::json* whole = nullptr;    // Whole
  std::size_t size = kUnknownSize;    // BeginArray on the value road
};

enum class Step {
  Continue,  // event taken
  Forward,   // a child was pushed: hand it this same event
  Done,      // this frame's value is complete
  Decline,   // a Whole event refused: send the value in parts
  Fail,      // the driver holds the error
};

class Driver;

// Reads one value into one target and lives on the driver's stack until it answers Done. State
// kept between events belongs in the frame, as a value can span many of them.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Step on_event(Driver& d, const Event& e) = 0;
  // Called after a pushed child has finished. The default suits containers, which wait for more; a
  // frame that ends with its child must answer Done.
  virtual Step on_child_done(Driver&) { return Step::Continue; }
};

struct TextPosition;

// Owns the frames, the innermost last. The top frame has to be pushed before the first event,
// because deliver() treats an empty stack as text after the end.
class Driver {
 public:
  // A null position selects the value road.
  explicit Driver(const TextPosition* position) : position_(position) {}
  bool text_road() const { return position_ != nullptr; }
  void push(std::unique_ptr<Frame> frame) { stack_.push_back(std::move(frame)); }
  Step deliver(const Event& e);
  Step fail(std::string message);
  // started_ keeps a driver that has had neither a frame nor an event from counting as complete.
  bool complete() const { return started_ && stack_.empty(); }
  bool failed() const { return failed_; }
  // Moves the error out, so it gives the message only once.
  ReadError take_error() { return std::move(error_); }

 private:
  Step pop_done();
  std::vector<std::unique_ptr<Frame>> stack_;
  const TextPosition* position_;
  int depth_ = 0;
  bool started_ = false;
  bool failed_ = false;
  ReadError error_;
};

Step type_error(Driver& d, const Event& e, std::string_view expected);

// One row of a record's table. The row's place matters: when a record comes as an array its
// elements are matched to the rows by position, so moving a row changes what such input means. The
// key is a view and needs text that lives as long as the table.
template <class R>
struct FieldDesc {
  std::string_view key;
  Presence presence;
  std::unique_ptr<Frame> (*make)(R&);
  void (*write)(const R&, nlohmann::json& object, std::string_view key);
  // False for a member added after the record as its readers know it (extension<>):
  // read like a defaulted one, it is not counted in the length a short array misses.
  bool counted = true;
};

// Only views the rows, so the array behind the span must live as long as the description. A
// RecordFrame keeps a reference to the description too.
template <class R>
struct RecordDesc {
  std::string_view expecting;  // "struct Job"
  std::span<const FieldDesc<R>> fields;
};

// Specialised once per record, in that record's .cpp.
template <class R>
const RecordDesc<R>& record_desc();

// Frames for each kind of value.
std::unique_ptr<Frame> make_frame(std::string* target);
std::unique_ptr<Frame> make_frame(std::int64_t* target);
std::unique_ptr<Frame> make_frame(std::int32_t* target);
std::unique_ptr<Frame> make_frame(double* target);
std::unique_ptr<Frame> make_frame(bool* target);
std::unique_ptr<Frame> make_frame(MachineState* target);
std::unique_ptr<Frame> make_frame(nlohmann::json* target);
std::unique_ptr<Frame> make_skip_frame();
// These templates are declared ahead of the frames that call them. For a type such as a vector of
// integers, lookup at instantiation searches the namespace of the argument, std, and would not
// find them here.
template <class T>
std::unique_ptr<Frame> make_frame(std::optional<T>* target);
inline std::unique_ptr<Frame> make_frame(OptionalJson* target);
template <class T>
std::unique_ptr<Frame> make_frame(std::vector<T>* target);
// Catches whatever no other overload takes; the overloads for json, MachineState and OptionalJson
// are not templates and so win over it.
template <class R>
std::unique_ptr<Frame> make_frame(R* target);

template <class T>
class OptionalFrame final : public Frame {
 public:
  explicit OptionalFrame(T* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    // A null has to be caught in both forms: if a whole null were forwarded, the child would be
    // asked to read it and an integer, say, would refuse it.
    if (e.type == Ev::Null || (e.type == Ev::Whole && e.whole->is_null())) {
      target_->reset();
      return Step::Done;
    }
    // The held value is created first because the child needs an object to write into.
    target_->emplace();
    d.push(make_frame(&**target_));
    return Step::Forward;
  }
  // The optional has no end event of its own: it is complete as soon as its value is.
  Step on_child_done(Driver&) override { return Step::Done; }

 private:
  T* target_;  // a std::optional or an OptionalJson
};

template <class T>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<T>* target) : target_(target) {}
  Step on_event(Driver& d, const Event& e) override {
    // The first events open the list; after that, what reaches this frame is either the end or the
    // start of an element, because the events inside an element go to its own frame.
    if (!open_) {
      if (e.type == Ev::Whole) return Step::Decline;
      if (e.type != Ev::BeginArray) return type_error(d, e, "a sequence");
      open_ = true;
      return Step::Continue;
    }
    if (e.type == Ev::EndArray) return Step::Done;
    // The element is added before it is read, and the child fills it in place. Its address holds
    // because the vector grows again only after that child is popped. A whole element that the
    // child declines is not added twice, as its parts go to the child.
    target_->emplace_back();
    d.push(make_frame(&target_->back()));
    return Step::Forward;
  }

 private:
  std::vector<T>* target_;
  bool open_ = false;
};

// Accepts a record in two forms: an object with its keys in any order, or an array with the values
// in table order. The first event picks the form.
template <class R>
class RecordFrame final : public Frame {
 public:
  RecordFrame(R* target, const RecordDesc<R>& desc) : target_(target), desc_(desc) {}

  Step on_event(Driver& d, const Event& e) override {
    switch (mode_) {
      case Mode::Start:
        if (e.type == Ev::Whole) return Step::Decline;
        if (e.type == Ev::BeginObject) {
          mode_ = Mode::Object;
          return Step::Continue;
        }
        if (e.type == Ev::BeginArray) {
          mode_ = Mode::Array;
          // The real length on the value road, kUnknownSize on the text road.
          size_ = e.size;
          return Step::Continue;
        }
        return type_error(d, e, desc_.expecting);
      case Mode::Object:
        if (e.type == Ev::Key) return on_key(d, *e.text);
        return finish_object(d);  // EndObject: the reader gives nothing else here
      case Mode::Array:
        if (e.type == Ev::EndArray) return finish_array(d);
        return on_element(d);
    }
    return Step::Continue;
  }

 private:
  enum class Mode { Start, Object, Array };

  Step on_key(Driver& d, const std::string& key) {
    const auto& fields = desc_.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // Only known fields are guarded against repeats; an unknown key may come twice, as each time
      // its value is skipped. A second key is refused before a frame could overwrite the first
      // value.
      if (seen_ & (1u << i)) return d.fail("duplicate field `" + key + "`");
      seen_ |= 1u << i;
      // Continue and not Forward: the key is used up here, and the new frame gets the event that
      // follows it.
      d.push(fields[i].make(*target_));
      return Step::Continue;
    }
    d.push(make_skip_frame());
    return Step::Continue;
  }

  // Reports the first missing field in table order, wherever the input stopped.
  Step finish_object(Driver& d) {
    const auto& fields = desc_.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen_ & (1u << i)) && fields[i].presence == Presence::Required) {
        return d.fail("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return Step::Done;
  }

  Step on_element(Driver& d) {
    const auto& fields = desc_.fields;
    if (next_ >= fields.size()) {
      // In text the total is unknown, so the first extra element is the error and has a position.
      // On the value road the message gives the size: five elements for three fields say "invalid
      // length 5".
      if (d.text_road()) return d.fail("trailing characters");
      return d.fail("invalid length " + std::to_string(size_) + ", expected fewer elements in array");
    }
    d.push(fields[next_].make(*target_));
    ++next_;
    // The event is already the start of the element, so it must be handed on to the frame just
    // pushed.
    return Step::Forward;
  }

  // A short array is fine as long as the rows it doesn't reach are not required. With three
  // required rows and one extension, two elements give "invalid length 2" and "with 3 elements":
  // the extension isn't counted.
  Step finish_array(Driver& d) {
    const auto& fields = desc_.fields;
    for (std::size_t i = next_; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required) {
        const auto counted = std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.counted; });
        return d.fail("invalid length " + std::to_string(i) + ", expected " + std::string(desc_.expecting) + " with " +
                      std::to_string(counted) + " elements");
      }
    }
    return Step::Done;
  }

  R* target_;
  const RecordDesc<R>& desc_;
  Mode mode_ = Mode::Start;
  std::uint32_t seen_ = 0;  // field bits; no record has more than 32 fields
  // Array form only: the row that the next element fills.
  std::size_t next_ = 0;
  std::size_t size_ = kUnknownSize;
};

template <class T>
std::unique_ptr<Frame> make_frame(std::optional<T>* target) {
  return std::make_unique<OptionalFrame<std::optional<T>>>(target);
}
inline std::unique_ptr<Frame> make_frame(OptionalJson* target) {
  return std::make_unique<OptionalFrame<OptionalJson>>(target);
}
template <class T>
std::unique_ptr<Frame> make_frame(std::vector<T>* target) {
  return std::make_unique<ListFrame<T>>(target);
}
template <class R>
std::unique_ptr<Frame> make_frame(R* target) {
  // A scalar without an overload, such as float, would land here; this stops it at compile time
  // with a readable message.
  static_assert(std::is_class_v<R>, "no reader for this kind of value");
  return std::make_unique<RecordFrame<R>>(target, record_desc<R>());
}

// Writers: every kind of value to JSON; absent optionals are left out.
inline nlohmann::json to_value(const std::string& v) { return v; }
inline nlohmann::json to_value(std::int64_t v) { return v; }
inline nlohmann::json to_value(std::int32_t v) { return v; }
inline nlohmann::json to_value(double v) { return v; }
inline nlohmann::json to_value(bool v) { return v; }
inline nlohmann::json to_value(const MachineState& v) { return std::string(v.wire()); }
inline nlohmann::json to_value(const nlohmann::json& v) { return v; }
// Declared early for the same reason as the frame makers: a vector of vectors or of records has to
// find both templates.
template <class T>
nlohmann::json to_value(const std::vector<T>& list);
template <class R>
nlohmann::json to_value(const R& record);

template <class T>
nlohmann::json to_value(const std::vector<T>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : list) out.push_back(to_value(element));
  return out;
}

template <class R>
nlohmann::json to_value(const R& record) {
  static_assert(std::is_class_v<R>, "no writer for this kind of value");
  nlohmann::json out = nlohmann::json::object();
  // The table's order doesn't show in the result, since the JSON object keeps its keys sorted.
  for (const auto& field : record_desc<R>().fields) field.write(record, out, field.key);
  return out;
}

template <class T>
struct MemberTraits;
// Takes a member pointer's type apart: from std::string R::* come the record R and the type
// std::string.
template <class R, class T>
struct MemberTraits<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <>
inline constexpr bool is_optional_v<OptionalJson> = true;

// With the member as a template argument each field gets a plain function of its own, whose
// address can stand in a constexpr table.
template <auto M>
std::unique_ptr<Frame> member_frame(typename MemberTraits<decltype(M)>::record& r) {
  return make_frame(&(r.*M));
}

template <auto M>
void write_member(const typename MemberTraits<decltype(M)>::record& r, nlohmann::json& object,
                  std::string_view key) {
  const auto& member = r.*M;
  if constexpr (is_optional_v<std::decay_t<decltype(member)>>) {
    // An empty optional leaves no key at all, and reading the result back leaves the member empty
    // again.
    if (!member) return;
    using Held = std::decay_t<decltype(*member)>;
    if constexpr (std::is_same_v<Held, nlohmann::json>) {
      if (member->is_null()) return;  // an "any value" field never holds null
    } else if constexpr (std::is_same_v<Held, double>) {
      if (!std::isfinite(*member)) return;  // JSON has no such number; it would be written as null
    }
    object[std::string(key)] = to_value(*member);
  } else {
    object[std::string(key)] = to_value(member);
  }
}

template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::record;

// The assertion keeps optional members out, so that they go through optional_field() and the
// table's class always fits the member's type.
template <auto M>
constexpr FieldDesc<RecordOf<M>> required(std::string_view key) {
  static_assert(!is_optional_v<typename MemberTraits<decltype(M)>::type>);
  return {key, Presence::Required, &member_frame<M>, &write_member<M>};
}
template <auto M>
constexpr FieldDesc<RecordOf<M>> defaulted(std::string_view key) {
  static_assert(!is_optional_v<typename MemberTraits<decltype(M)>::type>);
  return {key, Presence::Defaulted, &member_frame<M>, &write_member<M>};
}
// The last value clears counted, so adding such a field leaves the length named in array errors
// unchanged.
template <auto M>
constexpr FieldDesc<RecordOf<M>> extension(std::string_view key) {
  static_assert(!is_optional_v<typename MemberTraits<decltype(M)>::type>);
  return {key, Presence::Defaulted, &member_frame<M>, &write_member<M>, false};
}
template <auto M>
constexpr FieldDesc<RecordOf<M>> optional_field(std::string_view key) {
  static_assert(is_optional_v<typename MemberTraits<decltype(M)>::type>);
  return {key, Presence::Optional, &member_frame<M>, &write_member<M>};
}

// The two roads. Each returns false with the error in the driver.
bool run_text(std::string_view text, std::unique_ptr<Frame> top, ReadError& error);
bool run_value(nlohmann::json& value, std::unique_ptr<Frame> top, ReadError& error);

// Value-initialises the record, so fields missing from the text hold their defaults. On failure
// the half-filled record is dropped and only the error is returned; exceptions thrown while
// reading become errors without a position.
template <class T>
ReadResult<T> read_text(std::string_view text) {
  ReadError error;
  try {
    T out{};
    if (run_text(text, make_frame(&out), error)) return out;
  } catch (const std::bad_alloc&) {
    error = ReadError{"out of memory while reading", 0, 0};
  } catch (...) {
    error = ReadError{"internal error while reading", 0, 0};
  }
  return make_error(std::move(error));
}

// Takes the value by copy because reading moves parts out of it. A caller that no longer needs its
// value can move it in and save that copy.
template <class T>
ReadResult<T> read_value(nlohmann::json value) {
  ReadError error;
  try {
    T out{};
    if (run_value(value, make_frame(&out), error)) return out;
  } catch (const std::bad_alloc&) {
    error = ReadError{"out of memory while reading", 0, 0};
  } catch (...) {
    error = ReadError{"internal error while reading", 0, 0};
  }
  return make_error(std::move(error));
}

template <class R>
nlohmann::json write_record(const R& record) {
  return to_value(record);
}

}  // namespace cv::records
