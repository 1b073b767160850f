#pragma once
// Main-context request launchers: called on the GTK main thread, they take the
// engine client from the application state, spawn the request's future on the
// main context and return at once. With no engine connected they request nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/app_state.hpp"

namespace Gtk {
class Button;
}

namespace cv {

// POST "api/vms/{id}/actions/{action}" through run_power_action.
void spawn_power_action(AppState& state, const std::string& id, const std::string& action);
// Reloads the host facts and the machine list (refresh_vms).
void spawn_engine_refresh(AppState& state);

// The flag cell of read_vm_config: unset, false or true.
using ConfigFlagCell = std::shared_ptr<std::optional<bool>>;
// Reads the boolean config[section][member] of a machine through
// load_exercise_config_value (the scripted exercise's future).
ConfigFlagCell read_vm_config(const std::string& id, const std::pair<std::string, std::string>& key);
// Asks the engine again for its QEMU programs through recheck_qemu.
void spawn_qemu_check(Gtk::Button& button, const std::string& label, std::uint32_t tries);

// Futures of other subsystems the launchers spawn (defined there).
// Machine views: run the power action, show "Corrivan couldn't do that" on failure.
void run_power_action(EngineClient client, std::string id, std::string action);
// Settings: the QEMU re-check and its follow-up; `then` runs once it has answered.
void recheck_qemu(EngineClient client, std::uint32_t tries, bool resave, Glib::RefPtr<Gtk::Button> button,
                  std::string label, std::function<void()> then);
// Automation modes: fill the flag cell from the machine's configuration.
void load_exercise_config_value(EngineClient client, std::string path, ConfigFlagCell cell,
                                std::pair<std::string, std::string> key);

}  // namespace cv
