#include "ui/list_sync.hpp"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

namespace cv {

bool window_has_drawn(const Gtk::Widget& view) {
  // A frame clock counts from -1 until its first frame begins.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(const_cast<GtkWidget*>(view.gobj()));
  return clock && gdk_frame_clock_get_frame_counter(clock) >= 0;
}

}  // namespace cv
