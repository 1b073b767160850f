/*
 * Sets GTK's accessibility attributes straight on the C widget behind a gtkmm one. The calls are
 * variadic and must end in -1. Nothing is stored here; the one lasting effect is the handler that
 * silent_while_empty leaves on its label.
 */
#include "ui/accessible.hpp"

#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

namespace cv {

void set_accessible_label(Gtk::Widget& widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(),
                                 -1);
  // A drop-down's keyboard focus lands on the toggle button it is drawn as, which
  // would otherwise be read out by its class name.
  if (GTK_IS_DROP_DOWN(widget.gobj()))
    for (GtkWidget* part = gtk_widget_get_first_child(widget.gobj()); part; part = gtk_widget_get_next_sibling(part))
      if (GTK_IS_TOGGLE_BUTTON(part))
        gtk_accessible_update_property(GTK_ACCESSIBLE(part), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

void label_by(Gtk::Widget& widget, Gtk::Widget& label) {
  // The relation takes a list of widgets, so nullptr ends that list and -1 ends the call.
  gtk_accessible_update_relation(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 label.gobj(), nullptr, -1);
}

void hide_from_screen_readers(Gtk::Widget& widget) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

void silent_while_empty(Gtk::Label& label) {
  const auto update = [&label] {
    gtk_accessible_update_state(GTK_ACCESSIBLE(label.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN,
                                label.get_label().empty() ? TRUE : FALSE, -1);
  };
  // The signal reports later changes only, so the starting text is checked here. The handler holds
  // a reference to the label but is connected to that label's own property, so it does not outlive
  // it.
  update();
  label.property_label().signal_changed().connect(update);
}

void set_tooltip_and_name(Gtk::Widget& widget, const std::string& text) {
  widget.set_tooltip_text(text);
  set_accessible_label(widget, text);
}

}  // namespace cv
