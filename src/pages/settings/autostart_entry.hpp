#pragma once
// The sign-in autostart entry: a desktop entry in the user's XDG autostart folder
// that starts the engine in the background at sign-in. No engine call is involved.

#include <optional>
#include <string>
#include <string_view>

#include "engine/result.hpp"

namespace Gtk {
class Switch;
class Window;
}  // namespace Gtk

namespace cv {

// "{config}/autostart/app.corrivan.Corrivan.desktop", where {config} is
// XDG_CONFIG_HOME when it is filled and absolute, else HOME's ".config"; none
// without either. `autostart_entry_path_for` takes the two values (null: unset).
std::optional<std::string> autostart_entry_path();
std::optional<std::string> autostart_entry_path_for(const char* xdg_config_home, const char* home);

// The value of the entry's Exec key for the engine program: the path quoted and
// escaped for a desktop entry, then " --background". A path holding a control
// character, or not valid UTF-8, cannot be written and gives the reason instead.
Result<std::string, std::string> autostart_exec_value(std::string_view engine_path);
// The nine lines of the entry.
Result<std::string, std::string> autostart_entry_text(std::string_view engine_path);

// On: neither "Hidden=true" nor "X-GNOME-Autostart-enabled=false" in the text.
bool autostart_text_is_on(std::string_view text);
// The entry exists, reads as UTF-8 text and is on.
bool autostart_entry_is_on();

// Writes the entry (turning on) or removes it (off; an absent file is fine). The
// failure's text for the user otherwise.
Result<Unit, std::string> set_autostart_entry(bool on);

// The sign-in switch's "state-set": FALSE after success; after a failure it shows
// "Corrivan couldn't change that" over the main window, puts the switch back and
// returns TRUE.
bool on_autostart_toggled(Gtk::Switch& toggle, bool new_state, Gtk::Window* parent);

}  // namespace cv
