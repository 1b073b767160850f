#pragma once
// The native folder chooser of the Images page: modal over the main window, with
// "Choose" and "Cancel". It is kept until it answers; an accepted folder goes to
// `on_folder`, and the chooser is destroyed after any answer.

#include <functional>
#include <string>

#include <glibmm/refptr.h>

namespace Gio {
class File;
}
namespace Gtk {
class Window;
}

namespace cv {

void choose_folder(Gtk::Window& parent, const std::string& title, std::function<void(const Glib::RefPtr<Gio::File>&)> on_folder);

}  // namespace cv
