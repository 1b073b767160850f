#pragma once
// A layout that sets its children in a line and wraps them onto the next line where
// the width ends, each child at its natural width (a flow box would line them up in
// columns as wide as its widest child, so that a long chip pushes the short ones apart).

namespace Gtk {
class Widget;
}

namespace cv {

// Gives `container` (a Gtk::Box, say) the wrapping layout, with `spacing` pixels
// between children and between lines.
void set_wrap_layout(Gtk::Widget& container, int spacing);

}  // namespace cv
