// The devices summary above the sections: one card per device group of the
// stored configuration, each revealing its section, and the "Add device…" tile.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>

#include "pages/hardware/devices_shown.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/accessible.hpp"
#include "ui/glyph_icon.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"
#include "ui/tooltip.hpp"

namespace cv {

namespace {

// A card's line of text, in the width the card gives it, ellipsized in the middle (the
// whole text in its tooltip). Inscriptions: their size comes from the font, not from
// laying the text out, and the summary's first layout measures every card several times.
Gtk::Inscription* card_line(const std::string& text, const std::vector<std::string>& classes) {
  Gtk::Inscription* line = figure_label(text, classes, 3);
  line->set_nat_chars(24);
  line->set_text_overflow(Gtk::Inscription::Overflow::ELLIPSIZE_MIDDLE);
  set_tooltip(*line, text);
  return line;
}

Gtk::Box* card_box(const DeviceCard& card) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->add_css_class("card");
  box->add_css_class("cv-tile");
  box->add_css_class("cv-activatable");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  head->append(*glyph_icon(card.icon));
  Gtk::Inscription* caption = figure_label(card.caption, {"dim-label", "caption"}, 3);
  caption->set_hexpand(true);
  head->append(*caption);
  box->append(*head);
  Gtk::Inscription* text = card_line(card.text, {"heading"});
  text->set_margin_top(4);
  box->append(*text);
  if (card.subtitle && !card.subtitle->empty()) box->append(*card_line(*card.subtitle, {"caption"}));
  if (!card.chips.empty()) {
    Gtk::Box* chips = chips_flow(card.chips);
    chips->set_margin_top(4);
    box->append(*chips);
  }
  set_accessible_label(*box, card.caption + ": " + card.text);
  box->set_size_request(-1, 96);
  set_tooltip(*box, "Go to " + card.caption);
  return box;
}

Gtk::FlowBoxChild* activatable_card(HardwareView& view, TileGrid& grid, const DeviceCard& card) {
  return flow_box_append(grid, card.key, *card_box(card), [view = view.self_ref, key = card.key] {
    if (auto v = view.lock(); v && v->attached) reveal_row(*v, key);
  });
}

// The same cards in the same order: only the cards whose texts changed are
// built again, so a spin step costs one card, not the whole grid.
bool update_changed_cards(HardwareView& view, const std::vector<DeviceCard>& cards) {
  DevicesShown& shown = *view.devices;
  if (!shown.grid.flow_box || shown.children.size() != cards.size()) return false;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i].key != shown.cards[i].key) return false;
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i] == shown.cards[i]) continue;
    Gtk::Box* box = card_box(cards[i]);
    box->set_size_request(shown.grid.tile_width, 96);
    shown.children[i]->set_child(*box);
  }
  shown.cards = cards;
  return true;
}

void show_add_device_popover(HardwareView& view, Gtk::Widget& tile) {
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  popover->set_child(*column);
  const std::pair<const char*, void (*)(HardwareView&)> items[] = {
      {"Disk…", &show_add_disk_form},
      {"CD-ROM drive", &add_cdrom_drive},
      {"Network card", &add_network_card},
  };
  for (const auto& [label, action] : items) {
    auto* button = Gtk::make_managed<Gtk::Button>(label);
    button->add_css_class("flat");
    if (auto* l = dynamic_cast<Gtk::Label*>(button->get_child())) l->set_xalign(0);
    button->signal_clicked().connect([popover, action = action, view = view.self_ref] {
      popover->popdown();
      if (auto v = view.lock(); v && v->attached) action(*v);
    });
    column->append(*button);
  }
  popover->set_parent(tile);
  popover->signal_closed().connect([popover] { unparent_later(*popover); });
  popover->popup();
}

}  // namespace

void build_devices_summary(HardwareView& view) {
  if (!view.attached) return;
  const Json host = host_facts(view);
  const auto& live = view.summary.forwards;
  std::vector<DeviceCard> cards = device_cards(view.config, host, live ? &*live : nullptr, view.vz);
  if (!view.devices) view.devices = std::make_shared<DevicesShown>();
  if (update_changed_cards(view, cards)) return;

  remove_all_children(*view.devices_box);
  Gtk::Label* heading = section_heading("Devices");
  heading->set_margin_top(0);
  heading->set_margin_bottom(8);
  view.devices_box->append(*heading);
  TileGrid grid = tile_grid(220);
  set_accessible_label(*grid.flow_box, "Devices");
  DevicesShown& shown = *view.devices;
  shown.children.clear();
  for (const DeviceCard& card : cards) shown.children.push_back(activatable_card(view, grid, card));
  shown.cards = std::move(cards);
  shown.grid = grid;
  if (!view.vz) {
    Gtk::Box* add = add_tile("Add device…", 96, true);
    flow_box_append(grid, "add", *add, [view = view.self_ref, add] {
      if (auto v = view.lock(); v && v->attached) show_add_device_popover(*v, *add);
    });
  }
  view.devices_box->append(*grid.flow_box);
}

}  // namespace cv
