#pragma once
// Application start-up: font settings, the renderer, the stylesheet, icon folders,
// default icon.

#include <string>
#include <vector>

typedef struct _GObject GObject;
typedef struct _GdkDisplay GdkDisplay;

namespace cv {

// The application's "startup" handler.
void on_startup();

// On GTK 4.16 and newer: "gtk-font-rendering" to "manual" and
// "gtk-hint-font-metrics" to TRUE, each only when the settings object has it
// with a fitting type (probed by name at run time).
void apply_font_settings(GObject* settings, unsigned gtk_major, unsigned gtk_minor);

// Whether a GL_RENDERER text names a GL that rasterises on the processor (Mesa's
// llvmpipe, softpipe, swrast).
bool is_software_gl(const std::string& gl_renderer);

// Gives the display's windows the cairo renderer when its GL rasterises in
// software and the user named no renderer (`user_choice`, GSK_RENDERER, null when
// unset): such a GL redraws the whole window on every frame, tens of milliseconds
// of processor time, where cairo redraws only what changed. Returns whether it did.
bool prefer_cairo_on_software_gl(GdkDisplay* display, const char* user_choice);

// The icon folders to add, in order, that exist as directories: beside the
// executable "icons", "../share/icons", then the source tree's (when given).
std::vector<std::string> icon_search_paths(const std::string& executable_dir, const std::string& source_icon_dir);

}  // namespace cv
