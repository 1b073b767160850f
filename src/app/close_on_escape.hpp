#pragma once

namespace Gtk {
class Window;
}

namespace cv {

// Makes the window close on Escape; other keys reach the window's widgets.
void close_on_escape(Gtk::Window& window);

}  // namespace cv
