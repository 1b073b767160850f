#pragma once
// The settings window's QEMU page: the QEMU builds the engine knows, the build new
// machines use, and the operations on builds (look again, add, remove, install).

#include <optional>

#include "pages/settings/settings_window.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

// The page titled "QEMU", named "qemu". Building it saves nothing.
Gtk::Widget* build_qemu_settings_page(const SettingsStatePtr& state);

// Replaces the QEMU activity, makes "qemu" the remembered page and rebuilds the
// window from what it holds (no request), so the QEMU page comes to the front.
void set_qemu_activity(const SettingsStatePtr& state, std::optional<QemuActivity> activity);

}  // namespace cv
