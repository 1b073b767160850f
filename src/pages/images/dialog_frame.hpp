#pragma once
// The frame both of the Images page's dialogs share: a modal window over the main
// window with "Cancel" at the start of its header bar, one suggested action at
// the end (the default widget), Escape to close, and the content scrolling when
// it gets tall.

#include <string>

namespace Gtk {
class Button;
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

struct DialogFrame {
  Gtk::Window* window = nullptr;
  Gtk::Button* action = nullptr;
};

// Built but not yet presented; connect the action first.
DialogFrame dialog_frame(const std::string& title, const std::string& action_label, Gtk::Widget& content);

}  // namespace cv
