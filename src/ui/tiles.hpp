#pragma once
// Tiles, chips and state badges.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/records/machine_state.hpp"

namespace Gtk {
class Box;
class FlowBox;
class Widget;
}  // namespace Gtk

namespace cv {

// A vertical box, spacing 4, classes "card" and "cv-tile".
Gtk::Box* styled_box();

// Caption header (optional leading widget), value, optional detail and chips.
Gtk::Box* titled_block(const std::string& caption, const std::string& value,
                       const std::optional<std::string>& detail, Gtk::Widget* leading, bool monospace,
                       const std::vector<std::string>& chips);

// An activatable "add" tile.
Gtk::Box* add_tile(const std::string& caption, std::int32_t min_height, bool horizontal);

// Fills its parent's width and wraps there; the chips sit at its start.
Gtk::Box* chips_flow(const std::vector<std::string>& texts);

// The state a badge shows now; shared between the page and its badge. A new
// badge holds the empty word, so a state of no word shows nothing.
using StateBadgeCell = std::shared_ptr<MachineState>;

struct StateBadge {
  Gtk::Box* box;
  StateBadgeCell cell;
};

// A status dot and the state's label; rebuilt only when the state text changes.
StateBadge state_badge(const MachineState& state);
void update_state_badge(Gtk::Box& box, const StateBadgeCell& cell, const MachineState& state);
// The state pill: a badge with class "cv-pill".
StateBadge pill_label(const MachineState& state);

// Other names the pages use for the badge.
inline StateBadge chip_row(const MachineState& state) { return state_badge(state); }
inline void update_chip_row(Gtk::Box& box, const StateBadgeCell& cell, const MachineState& state) {
  update_state_badge(box, cell, state);
}

}  // namespace cv
