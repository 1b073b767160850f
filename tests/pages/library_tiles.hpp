#pragma once
// Finds the library grid's tiles on screen: the grid builds a cell (class
// "cv-library-cell", named after its machine id, or "new" for the add tile) for each
// tile it shows, inside the grid's own item widget, which is what activates.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <gtkmm/widget.h>

namespace cvtest {

// The grid's item widget that shows the tile `key` now, or null.
inline Gtk::Widget* library_tile(Gtk::Widget& root, const std::string& key) {
  std::function<Gtk::Widget*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Widget* {
    if (w.has_css_class("cv-library-cell") && std::string(w.get_name()) == key && w.get_mapped())
      return w.get_parent();
    for (auto* child = w.get_first_child(); child; child = child->get_next_sibling())
      if (Gtk::Widget* found = find(*child)) return found;
    return nullptr;
  };
  return find(root);
}

// The names of the tiles shown under `root`, in reading order (rows from the top,
// left to right).
inline std::vector<std::string> library_tile_names(Gtk::Widget& root) {
  struct Placed {
    float y, x;
    std::string name;
  };
  std::vector<Placed> placed;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    graphene_rect_t b;
    if (w.has_css_class("cv-library-cell") && w.get_mapped() && !std::string(w.get_name()).empty() &&
        gtk_widget_compute_bounds(w.gobj(), root.gobj(), &b))
      placed.push_back({b.origin.y, b.origin.x, w.get_name()});
    for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
  };
  walk(root);
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<std::string> names;
  for (const Placed& p : placed) names.push_back(p.name);
  return names;
}

}  // namespace cvtest
