#include "ui/tiles.hpp"

#include <gtkmm.h>

#include "format/machine_state.hpp"
#include "glyphs/glyphs.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/accessible.hpp"
#include "ui/wrap_layout.hpp"

namespace cv {

Gtk::Box* styled_box() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->add_css_class("card");
  box->add_css_class("cv-tile");
  return box;
}

Gtk::Box* titled_block(const std::string& caption, const std::string& value, const std::optional<std::string>& detail,
                       Gtk::Widget* leading, bool monospace, const std::vector<std::string>& chips) {
  Gtk::Box* tile = styled_box();
  set_accessible_label(*tile, caption + ": " + value);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  if (leading) header->append(*leading);
  Gtk::Label* caption_label = dim_label(caption);
  caption_label->add_css_class("caption");
  // The header is as tall as the logo, and a wrapping label asked for its width
  // at that height picks the narrowest width that fits two lines ("ubu-ntu").
  // Its natural width is the unbroken line, so it wraps only when out of room.
  caption_label->set_natural_wrap_mode(Gtk::NaturalWrapMode::NONE);
  header->append(*caption_label);
  tile->append(*header);

  std::vector<std::string> value_classes{"heading"};
  if (monospace) value_classes.push_back("monospace");
  Gtk::Label* value_label = ellipsized_label(value, value_classes);
  make_selectable(*value_label);
  value_label->set_margin_top(4);
  tile->append(*value_label);

  if (detail && !detail->empty()) tile->append(*ellipsized_label(*detail, {"caption", "dim-label"}));
  if (!chips.empty()) {
    Gtk::Box* flow = chips_flow(chips);
    flow->set_margin_top(4);
    tile->append(*flow);
  }
  return tile;
}

Gtk::Box* add_tile(const std::string& caption, std::int32_t min_height, bool horizontal) {
  auto* box = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::Orientation::HORIZONTAL : Gtk::Orientation::VERTICAL, 8);
  box->add_css_class("cv-add-tile");
  box->add_css_class("cv-activatable");
  box->set_size_request(-1, min_height);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name("list-add-symbolic");
  hide_from_screen_readers(*image);
  auto* label = Gtk::make_managed<Gtk::Label>(caption);
  label->set_wrap(false);
  if (horizontal) {
    image->set_valign(Gtk::Align::START);
    label->set_valign(Gtk::Align::START);
  } else {
    // Image and label meet in the middle of the tile.
    image->set_pixel_size(20);
    image->set_valign(Gtk::Align::END);
    image->set_vexpand(true);
    label->set_valign(Gtk::Align::START);
    label->set_vexpand(true);
  }
  box->append(*image);
  box->append(*label);
  gtk_accessible_update_property(GTK_ACCESSIBLE(box->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, caption.c_str(), -1);
  return box;
}

Gtk::Box* chips_flow(const std::vector<std::string>& texts) {
  auto* flow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  // Each chip at its own width, wrapping where the tile ends: a flow box would set
  // them in columns as wide as the widest, stacking them under a long one. The chips
  // are read out as the texts they are.
  set_wrap_layout(*flow, 6);
  flow->set_halign(Gtk::Align::FILL);
  flow->add_css_class("cv-chips");
  for (const std::string& text : texts) flow->append(*chip_label(text));
  return flow;
}

StateBadge state_badge(const MachineState& state) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  auto cell = std::make_shared<MachineState>(MachineState::from_wire(""));
  update_state_badge(*box, cell, state);
  return {box, cell};
}

void update_state_badge(Gtk::Box& box, const StateBadgeCell& cell, const MachineState& state) {
  if (*cell == state) return;
  *cell = state;
  remove_all_children(box);
  box.append(*status_dot(state.wire()));
  Gtk::Label* label = dim_label(state_label(state));
  label->add_css_class("caption");
  label->set_wrap(false);
  box.append(*label);
}

StateBadge pill_label(const MachineState& state) {
  StateBadge badge = state_badge(state);
  badge.box->add_css_class("cv-pill");
  badge.box->set_valign(Gtk::Align::CENTER);
  badge.box->set_halign(Gtk::Align::START);
  return badge;
}

}  // namespace cv
