#pragma once
// Operations on the engine's QEMU builds started from the QEMU page: remove an
// added build, look again, add a program. Each reports through the settings
// window's notice and reloads the window. The library card's presence check
// (recheck_qemu) is declared with the shell's launchers.

#include <string>

#include "pages/settings/settings_window.hpp"

namespace cv {

// DELETE "api/installs/{id}"; "That QEMU wasn't removed" on failure.
void remove_qemu_install(const std::string& id, SettingsStatePtr state);
// POST "api/installs/rescan" with the activity "Looking for QEMU…" meanwhile.
void look_for_qemu(SettingsStatePtr state);
// Opens the chooser of a qemu-system program over the main window.
void choose_qemu_program(SettingsStatePtr state);
// The chooser's outcome: a usable path is sent with POST "api/installs"; a refused
// one is shown over the main window and nothing is sent.
void on_add_qemu_chosen(const SettingsStatePtr& state, const Result<std::string, std::string>& chosen);

}  // namespace cv
