#pragma once
// One machine of the library as a tile: logo, name, id, state pill, facts with a
// CPU sparkline, chips, the button that fits the state, "Open console" and the
// "More" menu. Built once, then refreshed part by part; the library grid recycles
// a tile's widgets for whichever machine scrolls into its place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdkmm/enums.h>
#include <glibmm/refptr.h>

#include "engine/records/vm_summary.hpp"
#include "shell/page_context.hpp"
#include "ui/tiles.hpp"

namespace Gtk {
class Box;
class DrawingArea;
class Grid;
class Inscription;
class Label;
class MenuButton;
class Widget;
}  // namespace Gtk

namespace cv {

struct SparklineData;

struct MachineTile {
  PageContext context;  // what its buttons and menu act on
  Glib::RefPtr<Gtk::Box> card;  // held: the tile survives rebuilds of the grid
  // The machine the tile shows now, read by its handlers when they run.
  std::shared_ptr<std::string> id = std::make_shared<std::string>();
  Gtk::Label* name_label = nullptr;
  Gtk::Label* id_label = nullptr;
  StateBadge state_pill{};
  Gtk::Box* logo_slot = nullptr;
  Gtk::Grid* facts_grid = nullptr;
  Glib::RefPtr<Gtk::DrawingArea> sparkline;  // moves between fact boxes
  std::shared_ptr<SparklineData> sparkline_series;
  Gtk::Label* detail_label = nullptr;
  Gtk::Box* chips_box = nullptr;
  Gtk::Box* buttons_box = nullptr;
  Gtk::MenuButton* menu_button = nullptr;
  std::optional<VmSummary> summary;
  std::string footer_signature;
  std::string facts_signature;
  std::string facts_layout;               // the facts' labels: a change of these rebuilds the grid
  std::vector<Gtk::Inscription*> fact_values;  // in the facts' order
  Gtk::Inscription* uptime_label = nullptr;    // the Uptime fact's value, while the grid shows one
  std::uint64_t history_seen = 0;      // the usage history's revision the sparkline shows
};

std::unique_ptr<MachineTile> build_machine_tile(const PageContext& context, const VmSummary& vm);
// Brings the tile up to date; changes only the parts whose content changed.
void vm_tile(MachineTile& tile, const VmSummary& vm);

// The card's accessible label: "{name}, {state label}".
std::string machine_tile_label(const VmSummary& vm);
// Shift+F10 (other modifiers allowed) or the Menu key: the keys that open a menu.
bool is_menu_key(guint keyval, Gdk::ModifierType mods);

// A footer button's click: nothing when the machine has gone.
void on_tile_button_clicked(const PageContext& context, const std::string& id, const std::string& action);
// The machine actions menu as a popover at a point of the widget.
void row_context_menu(Gtk::Widget& widget, const PageContext& context, const std::string& id, double x, double y);

}  // namespace cv
