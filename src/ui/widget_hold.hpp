#pragma once
// A strong reference on a widget that lives in the GTK tree, for widgets a page
// moves between parents (library tiles across grid rebuilds, header widgets).

#include <glibmm/refptr.h>

namespace cv {

template <typename W>
Glib::RefPtr<W> hold_widget(W* widget) {
  widget->reference();
  return Glib::make_refptr_for_instance<W>(widget);
}

}  // namespace cv
