#pragma once
// The settings window's General page: the library folder, the colour scheme, what
// closing the window does, the sign-in autostart switch, the image folders and the
// versions in use.

#include <string>
#include <vector>

#include "pages/settings/settings_window.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

// The page titled "General", named "general". Building it saves nothing.
Gtk::Widget* build_general_settings_page(const SettingsStatePtr& state);

// The folder chooser's outcome: a usable path is appended and saved (with a
// reload) unless the list holds it already; a refused path is shown over the
// settings window and nothing is sent.
void on_image_folder_chosen(const SettingsStatePtr& state, const std::vector<std::string>& folders,
                            const Result<std::string, std::string>& chosen);

}  // namespace cv
