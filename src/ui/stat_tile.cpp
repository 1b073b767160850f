/*
 * Builds tiles that start without figures and hands out pointers to their labels, through which
 * the figures are written later. summary_row puts four of them in a tile grid under fixed keys and
 * keeps each StatTile beside the grid, so updating a figure needs no lookup. The cards belong to
 * the widget tree, so the pointers hold only while it does.
 */
#include "ui/stat_tile.hpp"

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>

#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"

namespace cv {

StatTile stat_tile(const std::string& caption) {
  StatTile tile;
  tile.caption = caption;
  tile.card = styled_box();
  tile.card->set_spacing(4);
  auto* caption_label = dim_label(caption);
  caption_label->add_css_class("caption");
  tile.card->append(*caption_label);

  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  tile.value_label = Gtk::make_managed<Gtk::Label>("—");
  tile.value_label->set_xalign(0);
  tile.value_label->add_css_class("cv-stat-value");
  tile.value_label->set_valign(Gtk::Align::BASELINE);
  tile.second_label = Gtk::make_managed<Gtk::Label>("");
  tile.second_label->add_css_class("dim-label");
  tile.second_label->set_valign(Gtk::Align::BASELINE);
  silent_while_empty(*tile.second_label);
  line->append(*tile.value_label);
  line->append(*tile.second_label);
  tile.card->append(*line);

  tile.detail_label = ellipsized_label("", {"caption", "dim-label"});
  tile.detail_label->set_ellipsize(Pango::EllipsizeMode::END);
  tile.detail_label->set_max_width_chars(36);
  // A visible empty label would still add a line's height and the card's spacing of 4.
  tile.detail_label->set_visible(false);
  tile.card->append(*tile.detail_label);
  return tile;
}

SummaryRow summary_row() {
  static const char* const kCaptions[] = {"Running", "Memory assigned", "Disk used", "Need attention"};
  SummaryRow row;
  row.grid = tile_grid(200);
  for (int i = 0; i < 4; ++i) {
    row.tiles[i] = stat_tile(kCaptions[i]);
    // Without a handler the tile is inert: it takes no focus and activating it runs nothing.
    flow_box_append(row.grid, "stat" + std::to_string(i), *row.tiles[i].card);
  }
  // Four columns at most, sharing the row: with the grid's eight, four tiles took half
  // of a wide window's row and ended short of the machine tiles below.
  row.grid.flow_box->set_max_children_per_line(4);
  set_accessible_label(*row.grid.flow_box, "Summary");
  row.grid.flow_box->set_visible(false);
  return row;
}

}  // namespace cv
