#pragma once
// How machine states are shown: their labels and their place in machine lists.

#include <cstdint>
#include <string>

#include "engine/records/machine_state.hpp"

namespace cv {

// "Running", "Shutting down", ...; an unknown state's word unchanged.
std::string state_label(const MachineState& state);

// First sort key of machine lists: stuck 0, crashed 1, live 2, stopped 3, other 9.
std::uint8_t state_class(const MachineState& state);

}  // namespace cv
