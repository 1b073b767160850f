#pragma once
// The devices summary as last shown: its cards' texts and their grid children,
// which decide whether a card has to be built again.

#include <vector>

#include "pages/hardware/device_cards.hpp"
#include "ui/tile_grid.hpp"

namespace Gtk {
class FlowBoxChild;
}

namespace cv {

struct DevicesShown {
  std::vector<DeviceCard> cards;
  std::vector<Gtk::FlowBoxChild*> children;  // owned by the grid, which devices_box holds
  TileGrid grid;
};

}  // namespace cv
