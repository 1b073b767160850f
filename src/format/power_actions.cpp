#include "format/power_actions.hpp"

namespace cv {

std::string_view power_action_label(std::string_view action) {
  for (const auto& a : kPowerActions) {
    if (a.name == action) return a.label;
  }
  return {};
}

bool power_action_enabled(std::string_view state, std::string_view action,
                          const std::optional<std::string>& engine) {
  const bool off = state == "stopped" || state == "crashed";
  if (action == "start") return off;
  if (action == "shutdown") return state == "running";
  if (action == "stop") return !off;
  if (action == "pause") return state == "running";
  if (action == "resume") return state == "paused";
  if (action == "reset") {
    if (engine && *engine == "vz") return false;
    return state == "running" || state == "paused";
  }
  if (action == "relaunch") {
    return state == "stuck" || state == "paused" || state == "running" || state == "starting";
  }
  return false;
}

std::optional<PowerConfirmation> power_confirmation(std::string_view state, std::string_view action,
                                                    const std::string& vm_name) {
  static constexpr const char* kLost = "Unsaved work in the guest will be lost and its file systems may need repair.";
  if (action == "stop")
    return PowerConfirmation{"Force stop " + vm_name + "?",
                             std::string("This is like pulling the power cord. ") + kLost, "Force stop"};
  if (state != "running" && state != "paused") return std::nullopt;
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
