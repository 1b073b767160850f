#pragma once
// The Home page's summary tiles; the library page fills them.

#include <string>

#include "ui/tile_grid.hpp"

namespace Gtk {
class Box;
class Label;
}  // namespace Gtk

namespace cv {

struct StatTile {
  std::string caption;
  Gtk::Box* card = nullptr;  // the widget placed in the grid
  Gtk::Label* value_label = nullptr;
  Gtk::Label* second_label = nullptr;  // beside the value; hidden when empty
  Gtk::Label* detail_label = nullptr;  // under the value; hidden when empty
};

StatTile stat_tile(const std::string& caption);

struct SummaryRow {
  TileGrid grid;  // grid.flow_box is hidden at start; accessible label "Summary"
  StatTile tiles[4];             // "Running", "Memory assigned", "Disk used", "Need attention"
};

// The row of four tiles, appended as "stat0".."stat3" (children at least 200 px wide).
SummaryRow summary_row();

}  // namespace cv
