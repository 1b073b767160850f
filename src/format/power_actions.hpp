#pragma once
// The seven power actions a machine can be asked for, and which states allow them.
// Pure: used by the machine page's power bar, the library tiles and the actions menu.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records/machine_state.hpp"

namespace cv {

struct PowerAction {
  std::string_view name;   // the engine's action name, last segment of "api/vms/{id}/actions/{name}"
  std::string_view label;  // what buttons and menus show
};

// In Power-menu order.
inline constexpr std::array<PowerAction, 7> kPowerActions{{
    {"start", "Start"},
    {"shutdown", "Shut down"},
    {"stop", "Force stop"},
    {"pause", "Pause"},
    {"resume", "Resume"},
    {"reset", "Reset"},
    {"relaunch", "Relaunch"},
}};

// The label of an action name; empty for a name outside the table.
std::string_view power_action_label(std::string_view action);

// Whether `state` allows `action` for a machine run by `engine` (exact, case-sensitive;
// an unknown action is never allowed, "stop" is allowed in every state but stopped/crashed).
bool power_action_enabled(const MachineState& state, std::string_view action,
                          const std::optional<std::string>& engine);

// The question asked before an action that stops a live guest without its own
// shutdown, losing whatever it hadn't saved: Force stop in every state, Reset and
// Relaunch of a running or paused machine. Relaunching a stuck or starting
// machine, and every other action, is sent at once (none).
struct PowerConfirmation {
  std::string text;       // "Relaunch {name}?"
  std::string secondary;  // says in words that unsaved work in the guest is lost
  std::string accept;     // the destructive button's label
};
std::optional<PowerConfirmation> power_confirmation(const MachineState& state, std::string_view action,
                                                    const std::string& vm_name);

}  // namespace cv
