#pragma once
// Application start-up: font settings, the stylesheet, icon folders, default icon.

#include <string>
#include <vector>

typedef struct _GObject GObject;

namespace cv {

// The application's "startup" handler.
void on_startup();

// On GTK 4.16 and newer: "gtk-font-rendering" to "manual" and
// "gtk-hint-font-metrics" to TRUE, each only when the settings object has it
// with a fitting type (probed by name at run time).
void apply_font_settings(GObject* settings, unsigned gtk_major, unsigned gtk_minor);

// The icon folders to add, in order, that exist as directories: beside the
// executable "icons", "../share/icons", then the source tree's (when given).
std::vector<std::string> icon_search_paths(const std::string& executable_dir, const std::string& source_icon_dir);

}  // namespace cv
