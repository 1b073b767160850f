/*
 * Flows a widget's children along a line and starts a new one where the next child would pass the
 * available width. One routine, place(), decides the positions: measuring runs it without an
 * output list to learn the height for a width, and allocation runs it with a list and hands the
 * result to GTK, so both follow the same rules. The spacing, kept in the layout manager object, is
 * the only setting.
 */
#include "ui/wrap_layout.hpp"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <vector>

namespace {

struct CvWrapLayout {
  // The parent instance has to stay the first member: GObject casts between base and derived types
  // without moving the pointer.
  GtkLayoutManager parent;
  int spacing;
};
struct CvWrapLayoutClass {
  GtkLayoutManagerClass parent;
};

G_DEFINE_TYPE(CvWrapLayout, cv_wrap_layout, GTK_TYPE_LAYOUT_MANAGER)

struct Placed {
  GtkWidget* child;
  int x, y, width, height;
};

// Where each shown child goes within `width` (-1: all on one line); the height used.
int place(GtkWidget* widget, int spacing, int width, std::vector<Placed>* out) {
  int x = 0, y = 0, line_height = 0;
  bool line_empty = true;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    if (!gtk_widget_should_layout(c)) continue;
    int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0;
    gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &min_w, &nat_w, nullptr, nullptr);
    // The natural width is cut to the line but not below the child's minimum. At width 100, a
    // child of minimum 30 and natural 140 gets 100; one of minimum 120 gets 120 and sticks out.
    int w = width >= 0 ? std::max(min_w, std::min(nat_w, width)) : nat_w;
    // The first child of a line is never wrapped, so one wider than the line leaves no empty line
    // above it. At width 100 and spacing 6, children of 50 and 44 share a line (50 + 6 + 44 =
    // 100), while 50 and 45 do not.
    if (!line_empty && width >= 0 && x + spacing + w > width) {
      y += line_height + spacing;
      x = 0;
      line_height = 0;
      line_empty = true;
    }
    if (!line_empty) x += spacing;
    // Height is asked for the width just chosen, since a child with wrapping text grows taller
    // when narrowed.
    gtk_widget_measure(c, GTK_ORIENTATION_VERTICAL, w, &min_h, &nat_h, nullptr, nullptr);
    if (out) out->push_back({c, x, y, w, nat_h});
    x += w;
    line_height = std::max(line_height, nat_h);
    line_empty = false;
  }
  return line_empty && y == 0 ? 0 : y + line_height;
}

GtkSizeRequestMode request_mode(GtkLayoutManager*, GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void measure(GtkLayoutManager* manager, GtkWidget* widget, GtkOrientation orientation, int for_size, int* minimum,
             int* natural, int* minimum_baseline, int* natural_baseline) {
  const int spacing = reinterpret_cast<CvWrapLayout*>(manager)->spacing;
  *minimum_baseline = *natural_baseline = -1;
  if (orientation == GTK_ORIENTATION_HORIZONTAL) {
    // As wide as the widest child wants: given more, more children share a line.
    // Asking for the whole line would widen whatever holds the chips (a tile in a
    // grid of equal tiles widens them all).
    int widest_min = 0, widest_nat = 0;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
      if (!gtk_widget_should_layout(c)) continue;
      int min_w = 0, nat_w = 0;
      gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &min_w, &nat_w, nullptr, nullptr);
      widest_min = std::max(widest_min, min_w);
      widest_nat = std::max(widest_nat, nat_w);
    }
    *minimum = widest_min;
    *natural = widest_nat;
    return;
  }
  *minimum = *natural = place(widget, spacing, for_size, nullptr);
}

void allocate(GtkLayoutManager* manager, GtkWidget* widget, int width, int, int) {
  std::vector<Placed> placed;
  place(widget, reinterpret_cast<CvWrapLayout*>(manager)->spacing, width, &placed);
  for (const Placed& p : placed) {
    GtkAllocation box = {p.x, p.y, p.width, p.height};
    // Positions are worked out from the left, then mirrored for right-to-left text: at width 100,
    // a child 30 wide at x 0 moves to 70.
    if (gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL) box.x = width - p.x - p.width;
    gtk_widget_size_allocate(p.child, &box, -1);
  }
}

void cv_wrap_layout_class_init(CvWrapLayoutClass* klass) {
  GtkLayoutManagerClass* layout = GTK_LAYOUT_MANAGER_CLASS(klass);
  layout->get_request_mode = request_mode;
  layout->measure = measure;
  layout->allocate = allocate;
}

void cv_wrap_layout_init(CvWrapLayout* self) { self->spacing = 0; }

}  // namespace

namespace cv {

void set_wrap_layout(Gtk::Widget& container, int spacing) {
  auto* layout = static_cast<CvWrapLayout*>(g_object_new(cv_wrap_layout_get_type(), nullptr));
  layout->spacing = spacing;
  // The widget takes over the reference from g_object_new, so there is nothing to release here.
  gtk_widget_set_layout_manager(container.gobj(), GTK_LAYOUT_MANAGER(layout));
}

}  // namespace cv
