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

}  // namespace cv
