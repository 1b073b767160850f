#include "ui/accessible.hpp"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

namespace cv {

void set_accessible_label(Gtk::Widget& widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(),
                                 -1);
}

void hide_from_screen_readers(Gtk::Widget& widget) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

void set_tooltip_and_name(Gtk::Widget& widget, const std::string& text) {
  widget.set_tooltip_text(text);
  set_accessible_label(widget, text);
}

}  // namespace cv
