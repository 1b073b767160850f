#pragma once
// Accessible names: what a screen reader says for a widget.

#include <string>

namespace Gtk {
class Label;
class Widget;
}

namespace cv {

// The accessible label of a widget (GTK's accessible property "label"); a drop-down's
// button gets it too.
void set_accessible_label(Gtk::Widget& widget, const std::string& label);

// `widget` is named by `label`'s own accessible label (a cell by the tile it holds).
void label_by(Gtk::Widget& widget, Gtk::Widget& label);

// Decoration (an icon beside a text that says the same, a picture that only
// adorns): out of the accessibility tree, so screen readers skip it.
void hide_from_screen_readers(Gtk::Widget& widget);

// A label that is empty for a while (a figure not known yet, a unit with nothing to
// show): out of the accessibility tree while it is empty, where a screen reader would
// read its class name.
void silent_while_empty(Gtk::Label& label);

// A control that shows only an icon: its tooltip is also its accessible name.
void set_tooltip_and_name(Gtk::Widget& widget, const std::string& text);

}  // namespace cv
