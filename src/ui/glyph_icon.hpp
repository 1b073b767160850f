#pragma once

#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

// A 16-pixel icon: a drawn glyph for "house:" names, else the themed icon. Screen
// readers skip it: it sits beside the text it goes with.
Gtk::Widget* glyph_icon(const std::string& name);

}  // namespace cv
