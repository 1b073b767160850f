#pragma once
// The small modal windows of the machine tabs and the Images page: a header bar
// with Cancel and one action, and a scrolled body.

#include <string>

namespace Gtk {
class Button;
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

// How the action button looks: the way forward, or one that destroys something.
enum class FormAction { Suggested, Destructive };

struct FormDialog {
  Gtk::Window* window = nullptr;
  Gtk::Button* action = nullptr;  // the window's default widget; connect its "clicked"
};

// Transient for the parent (the main window) and gone with it, modal, 520 wide, closed
// by Cancel and Escape; `body` gets margins of 18. Enter in any of the body's text
// fields activates the action. Present it with present_form_dialog once the action is
// connected.
FormDialog form_dialog(Gtk::Window& parent, const std::string& title, const std::string& action_label,
                       Gtk::Widget& body, FormAction kind = FormAction::Suggested);

// Presents the dialog with the keyboard focus in `first_field`, where one starts
// typing, rather than on Cancel, the first widget in the window's tab order.
void present_form_dialog(const FormDialog& dialog, Gtk::Widget& first_field);

// Enter in every text field under `root` activates its window's default widget.
void text_fields_activate_default(Gtk::Widget& root);

}  // namespace cv
