#pragma once
// Renders a widget as it is on screen into a PNG file and reports the outcome:
// the path on standard output, or "{path}: not shown" / "{path}: {error}" on
// standard error, which also makes the run fail.

#include <functional>
#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

// True when the file was written.
bool save_widget_png(Gtk::Widget& widget, const std::string& path);

// Saves `find()` as save_widget_png does once it is on screen: mapped, with a
// size, and drawn in two frames after this call (so the file shows the state
// just asked for, a window just opened or a page just laid out anew). `find` is
// asked again until then, as the widget may only now be coming. When nothing can
// be captured within `limit_ms`, writes "{path}: not shown" and the run fails.
// Either way `then` runs afterwards.
void capture_when_shown(std::function<Gtk::Widget*()> find, std::string path, std::function<void()> then,
                        unsigned limit_ms = 60000);

}  // namespace cv
