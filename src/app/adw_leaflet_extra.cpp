/*
 * Calls libadwaita's C leaflet functions on the objects beneath gtkmm widgets; both functions need
 * a leaflet argument that wraps an AdwLeaflet.
 */
#include "app/adw_leaflet_extra.hpp"

#include <adwaita.h>
#include <gtkmm/widget.h>

namespace cv::adw_extra {

void leaflet_append_not_navigatable(Gtk::Widget& leaflet, Gtk::Widget& child) {
  AdwLeafletPage* page = adw_leaflet_append(ADW_LEAFLET(leaflet.gobj()), child.gobj());
  // The flag sits on the page, which exists only after the append.
  adw_leaflet_page_set_navigatable(page, FALSE);
}

void leaflet_navigate_back(Gtk::Widget& leaflet) {
  adw_leaflet_navigate(ADW_LEAFLET(leaflet.gobj()), ADW_NAVIGATION_DIRECTION_BACK);
}

}  // namespace cv::adw_extra
