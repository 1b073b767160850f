#pragma once
// A machine's state, as the engine keeps it and both programs read it: one word
// on the wire ("stopped", "starting", "running", "paused", "shutting-down",
// "stuck", "crashed"). A word the application doesn't know, from a newer engine,
// is kept as it came and is neither live nor off. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv {

class MachineState {
 public:
  enum Kind : std::uint8_t { Stopped, Starting, Running, Paused, ShuttingDown, Stuck, Crashed, Unknown };

  MachineState() = default;  // stopped
  MachineState(Kind kind) : kind_(kind == Unknown ? Stopped : kind) {}  // NOLINT: a state is its kind

  // The state a wire word names; any other word is an Unknown that keeps it.
  static MachineState from_wire(std::string_view word);
  // The wire word: the engine's word for a known state, the word read for an unknown one.
  std::string_view wire() const;

  Kind kind() const { return kind_; }
  // QEMU is there: starting, running, paused, shutting down or stuck.
  bool is_live() const { return kind_ != Stopped && kind_ != Crashed && kind_ != Unknown; }
  // Known to have no QEMU: stopped or crashed. An unknown word is neither live nor
  // off: a machine in it may still be force-stopped, and its disks aren't free.
  bool is_off() const { return kind_ == Stopped || kind_ == Crashed; }
  // Shown marked: stuck or crashed.
  bool needs_attention() const { return kind_ == Stuck || kind_ == Crashed; }

  bool operator==(const MachineState& other) const {
    return kind_ == other.kind_ && (kind_ != Unknown || unknown_ == other.unknown_);
  }
  bool operator==(Kind kind) const { return kind_ == kind; }

 private:
  Kind kind_ = Stopped;
  std::string unknown_;  // the word, for Unknown
};

// As JSON: its wire word.
void to_json(nlohmann::json& out, const MachineState& state);

}  // namespace cv
