/*
 * Answers three questions about a power action given by name: what its button says, whether the
 * machine's state allows it, and what to ask first. The functions don't call each other, so
 * power_confirmation doesn't tell whether the action is allowed; a caller needs
 * power_action_enabled for that.
 */
#include "format/power_actions.hpp"

namespace cv {

std::string_view power_action_label(std::string_view action) {
  for (const auto& a : kPowerActions) {
    if (a.name == action) return a.label;
  }
  return {};
}

bool power_action_enabled(const MachineState& state, std::string_view action,
                          const std::optional<std::string>& engine) {
  using S = MachineState;
  if (action == "start") return state.is_off();
  if (action == "shutdown") return state == S::Running;
  if (action == "stop") return !state.is_off();  // an unknown state too: force stop is always a way out
  if (action == "pause") return state == S::Running;
  if (action == "resume") return state == S::Paused;
  if (action == "reset") {
    // A machine run by "vz" is refused a reset in every state; with no engine given, the state
    // alone decides.
    if (engine && *engine == "vz") return false;
    return state == S::Running || state == S::Paused;
  }
  if (action == "relaunch") {
    return state == S::Stuck || state == S::Paused || state == S::Running || state == S::Starting;
  }
  return false;
}

std::optional<PowerConfirmation> power_confirmation(const MachineState& state, std::string_view action,
                                                    const std::string& vm_name) {
  static constexpr const char* kLost = "Unsaved work in the guest will be lost and its file systems may need repair.";
  // Tested before the state filter below, so that a stop asks in every state, a stuck one
  // included.
  if (action == "stop")
    return PowerConfirmation{"Force stop " + vm_name + "?",
                             std::string("This is like pulling the power cord. ") + kLost, "Force stop"};
  // Relaunch is enabled for a stuck or starting machine too, but such a machine leaves here
  // without a question; a running one goes on to the relaunch text.
  if (state != MachineState::Running && state != MachineState::Paused) return std::nullopt;
  if (action == "relaunch")
    return PowerConfirmation{"Relaunch " + vm_name + "?",
                             std::string("QEMU is stopped at once, like pulling the power cord, and started again. ") +
                                 kLost,
                             "Relaunch"};
  if (action == "reset")
    return PowerConfirmation{"Reset " + vm_name + "?",
                             std::string("The guest restarts at once, as with a reset button, without shutting "
                                         "down. ") +
                                 kLost,
                             "Reset"};
  return std::nullopt;
}

}  // namespace cv
