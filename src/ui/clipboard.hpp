#pragma once
// Copy buttons, command blocks, the clipboard and opening paths.

#include <string>

namespace Gtk {
class Box;
class Button;
class Widget;
}  // namespace Gtk

namespace cv {

// "edit-copy-symbolic" button that copies `text` (as it was when built).
Gtk::Button* copy_button(const std::string& text, const std::string& what);

// A selectable monospace command with a flat copy button.
Gtk::Box* command_block(const std::string& command, const std::string& what);

// Puts `text` on the widget's clipboard.
void copy_to_clipboard(const std::string& text, Gtk::Widget& widget);

// Opens a local path with the desktop's default application; failures are ignored.
void open_in_default_app(const std::string& path);

}  // namespace cv
