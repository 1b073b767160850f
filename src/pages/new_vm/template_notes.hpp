#pragma once
// The side card's rendering of a template's notes (a small Markdown subset).

#include <string_view>

namespace Gtk {
class Box;
}

namespace cv {

// One row per paragraph or list item; links open through GTK's default handling.
Gtk::Box* render_template_notes(std::string_view notes);

}  // namespace cv
