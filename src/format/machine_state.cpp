/*
 * Maps a machine's state to its display label and, separately, to its rank in sorted lists.
 */
#include "format/machine_state.hpp"

namespace cv {

std::string state_label(const MachineState& state) {
  switch (state.kind()) {
    case MachineState::Stopped: return "Stopped";
    case MachineState::Starting: return "Starting";
    case MachineState::Running: return "Running";
    case MachineState::Paused: return "Paused";
    case MachineState::ShuttingDown: return "Shutting down";
    case MachineState::Stuck: return "Stuck";
    case MachineState::Crashed: return "Crashed";
    case MachineState::Unknown: break;
  }
  return std::string(state.wire());
}

std::uint8_t state_class(const MachineState& state) {
  // Stuck and crashed are tested before is_live(), so they keep ranks 0 and 1 whatever it answers
  // for them.
  if (state == MachineState::Stuck) return 0;
  if (state == MachineState::Crashed) return 1;
  if (state.is_live()) return 2;
  if (state == MachineState::Stopped) return 3;
  return 9;
}

}  // namespace cv
