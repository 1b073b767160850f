#pragma once
// Two leaflet calls the kit's libadwaita wrapper does not offer yet.

namespace Gtk {
class Widget;
}

namespace cv::adw_extra {

// Appends a child whose leaflet page cannot be navigated to (the separator).
void leaflet_append_not_navigatable(Gtk::Widget& leaflet, Gtk::Widget& child);
// adw_leaflet_navigate(ADW_NAVIGATION_DIRECTION_BACK).
void leaflet_navigate_back(Gtk::Widget& leaflet);

}  // namespace cv::adw_extra
