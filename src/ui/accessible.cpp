#include "app/accessible.hpp"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

namespace cv {

void set_accessible_label(Gtk::Widget& widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(),
                                 -1);
}

}  // namespace cv
