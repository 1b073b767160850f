#pragma once
// Tooltips that cost no round trip to the display server until they show.
//
// GTK asks the display server where the pointer is each time the tooltip text of a
// visible widget is set, whether the widget is on screen or not: a list of a few hundred
// rows with a tooltip or two each waited on the server that many times. These tooltips
// keep their text beside the widget and hand it to GTK when it asks, as the pointer
// comes to rest on the widget; the text is also the widget's accessible description,
// as GTK makes a tooltip's.

#include <string>

namespace Gtk {
class Widget;
}

namespace cv {

// The tooltip of `widget` ("" for none). Only a widget on screen, whose tooltip may be
// open, asks the display server, so that an open tooltip shows the new text.
void set_tooltip(Gtk::Widget& widget, const std::string& text);

// The text set_tooltip gave `widget`; "" for none.
std::string tooltip_of(const Gtk::Widget& widget);

}  // namespace cv
