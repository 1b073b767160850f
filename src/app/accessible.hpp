#pragma once
// The accessible label of a widget (GTK's accessible property "label").

#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

void set_accessible_label(Gtk::Widget& widget, const std::string& label);

}  // namespace cv
