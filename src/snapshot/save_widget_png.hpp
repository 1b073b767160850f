#pragma once
// Renders a widget as it is on screen into a PNG file and reports the outcome:
// the path on standard output, or "{path}: not shown" / "{path}: {error}" on
// standard error.

#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

// True when the file was written.
bool save_widget_png(Gtk::Widget& widget, const std::string& path);

}  // namespace cv
