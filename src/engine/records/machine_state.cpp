/*
 * Translates between wire words and states through one table indexed by the Kind value, so the
 * table and the enum must change together.
 */
#include "engine/records/machine_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace cv {
namespace {

// In Kind order.
constexpr std::array<std::string_view, 7> kWireWords = {"stopped", "starting", "running",      "paused",
                                                       "shutting-down", "stuck", "crashed"};

}  // namespace

MachineState MachineState::from_wire(std::string_view word) {
  for (std::size_t i = 0; i < kWireWords.size(); ++i) {
    if (kWireWords[i] == word) return MachineState(static_cast<Kind>(i));
  }
  // Set member by member, since the constructor turns Unknown into Stopped.
  MachineState unknown;
  unknown.kind_ = Unknown;
  unknown.unknown_ = std::string(word);
  return unknown;
}

// For an unknown state the view points into this object and must not outlive it.
std::string_view MachineState::wire() const {
  if (kind_ == Unknown) return unknown_;
  return kWireWords[kind_];
}

void to_json(nlohmann::json& out, const MachineState& state) { out = std::string(state.wire()); }

}  // namespace cv
