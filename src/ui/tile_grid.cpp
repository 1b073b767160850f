/*
 * Lays out tiles in a flow box and runs a callback when one is activated. flow_box_append names
 * each cell with its key and files the handler under the same key; the activation signal leads to
 * select_tile_by_name, which looks the name up. The map is shared between the TileGrid and the
 * signal closure, so both see each change.
 */
#include "ui/tile_grid.hpp"

#include <gtkmm.h>

#include "ui/accessible.hpp"

namespace cv {

TileGrid tile_grid(std::int32_t tile_width) {
  TileGrid grid;
  grid.flow_box = Gtk::make_managed<Gtk::FlowBox>();
  Gtk::FlowBox* flow = grid.flow_box;
  flow->set_selection_mode(Gtk::SelectionMode::NONE);
  flow->set_homogeneous(true);
  flow->set_column_spacing(12);
  flow->set_row_spacing(12);
  flow->set_min_children_per_line(1);
  flow->set_max_children_per_line(8);
  flow->set_valign(Gtk::Align::START);
  flow->set_vexpand(false);
  flow->add_css_class("cv-grid");
  grid.handlers = std::make_shared<TileHandlerMap>();
  grid.tile_width = tile_width;
  auto handlers = grid.handlers;
  flow->signal_child_activated().connect(
      [handlers](Gtk::FlowBoxChild* child) { select_tile_by_name(handlers, child); });
  return grid;
}

Gtk::FlowBoxChild* flow_box_append(TileGrid& grid, const std::string& key, Gtk::Widget& tile, TileHandler handler) {
  int width = 0, height = 0;
  tile.get_size_request(width, height);
  // Only the height of the tile's own request survives: (300, 80) in a grid of 200 becomes (200,
  // 80).
  tile.set_size_request(grid.tile_width, height);
  auto* child = Gtk::make_managed<Gtk::FlowBoxChild>();
  child->set_child(tile);
  child->set_name(key);
  // A screen reader reads the cell (and the focus lands on it), not the tile that
  // carries the name.
  label_by(*child, tile);
  if (handler) {
    (*grid.handlers)[key] = std::move(handler);
  } else {
    child->set_focusable(false);
    child->add_css_class("cv-inert");
  }
  grid.flow_box->append(*child);
  return child;
}

Gtk::FlowBoxChild* flow_box_append(TileGrid& grid, const std::string& key, Gtk::Widget& tile,
                                   std::function<void()> handler) {
  // An empty function becomes a null handler, so the tile is inert rather than activatable with
  // nothing to run.
  TileHandler h = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
  return flow_box_append(grid, key, tile, std::move(h));
}

void clear_tile_grid(TileGrid& grid) {
  while (Gtk::Widget* child = grid.flow_box->get_first_child()) grid.flow_box->remove(*child);
  // Emptied in place, since the signal closure holds this very map.
  grid.handlers->clear();
}

void select_tile_by_name(const std::shared_ptr<TileHandlerMap>& handlers, Gtk::FlowBoxChild* child) {
  if (!child || !handlers) return;
  TileHandler handler;
  {
    auto it = handlers->find(child->get_name());
    if (it == handlers->end()) return;
    // The copy keeps the function alive if it clears the grid while running.
    handler = it->second;
  }
  // The map is not touched while the handler runs: it may clear and refill the grid.
  if (handler && *handler) (*handler)();
}

}  // namespace cv
