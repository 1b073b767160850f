#pragma once

namespace Gtk {
class Window;
}

namespace cv {

// Builds and presents a new modal About window over the parent.
void show_about_window(Gtk::Window& parent);

}  // namespace cv
