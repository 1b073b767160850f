#pragma once
// A flow box of equally sized tiles with activation by tile key.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Gtk {
class FlowBox;
class FlowBoxChild;
class Widget;
}  // namespace Gtk

namespace cv {

using TileHandler = std::shared_ptr<std::function<void()>>;
using TileHandlerMap = std::map<std::string, TileHandler>;

struct TileGrid {
  Gtk::FlowBox* flow_box = nullptr;
  std::shared_ptr<TileHandlerMap> handlers;
  std::int32_t tile_width = 0;
};

TileGrid tile_grid(std::int32_t tile_width);

// Appends `tile` under `key`; with a handler the tile activates it, without one the
// tile is inert (not focusable, class "cv-inert").
Gtk::FlowBoxChild* flow_box_append(TileGrid& grid, const std::string& key, Gtk::Widget& tile,
                                   TileHandler handler = nullptr);
// Convenience: wraps a plain callback.
Gtk::FlowBoxChild* flow_box_append(TileGrid& grid, const std::string& key, Gtk::Widget& tile,
                                   std::function<void()> handler);

void clear_tile_grid(TileGrid& grid);

// The grid's "child-activated" handler: runs the handler stored under the child's
// widget name (the map is released before the call, so it may refill the grid).
void select_tile_by_name(const std::shared_ptr<TileHandlerMap>& handlers, Gtk::FlowBoxChild* child);

}  // namespace cv
