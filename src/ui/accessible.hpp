#pragma once
// Accessible names: what a screen reader says for a widget.

#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

// The accessible label of a widget (GTK's accessible property "label").
void set_accessible_label(Gtk::Widget& widget, const std::string& label);

// Decoration (an icon beside a text that says the same, a picture that only
// adorns): out of the accessibility tree, so screen readers skip it.
void hide_from_screen_readers(Gtk::Widget& widget);

// A control that shows only an icon: its tooltip is also its accessible name.
void set_tooltip_and_name(Gtk::Widget& widget, const std::string& text);

}  // namespace cv
