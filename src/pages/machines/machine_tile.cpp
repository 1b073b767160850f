/*
 * Builds a machine's card once and then keeps it current. build_machine_tile lays out the fixed
 * widgets, connects the handlers and hands over to vm_tile, which compares the new summary with
 * the stored one and touches only what differs. Facts and footer are compared through stored
 * signature strings, and their widgets are rebuilt only when those strings call for it. Handlers
 * share the tile's id string, which vm_tile overwrites in place, so a card given to another
 * machine acts on that one without being reconnected. Menus and clicks fetch their data when used,
 * not when the tile is drawn.
 */
#include "pages/machines/machine_tile.hpp"

#include <cmath>
#include <limits>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popovermenu.h>

#include "format/machine_state.hpp"
#include "format/sizes.hpp"
#include "glyphs/glyphs.hpp"
#include "history/usage_history.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/machines/tile_content.hpp"
#include "shell/machine_lookup.hpp"
#include "shell/vm_actions_menu.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs.hpp"
#include "ui/handlers.hpp"
#include "ui/icon_image.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"
#include "ui/tooltip.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

int to_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The loop ends only because each pass detaches the first child. Box and Grid children go through
// their container's own remove; a bare unparent is left for other widgets.
void remove_children(Gtk::Widget& parent) {
  while (Gtk::Widget* child = parent.get_first_child()) {
    if (auto* box = dynamic_cast<Gtk::Box*>(&parent)) {
      box->remove(*child);
    } else if (auto* grid = dynamic_cast<Gtk::Grid*>(&parent)) {
      grid->remove(*child);
    } else {
      child->unparent();
    }
  }
}

// What decides the grid's shape: each fact's label and whether it has the sparkline.
std::string facts_layout(const std::vector<TileFact>& facts) {
  // A fact labelled "A" with the sparkline followed by a plain "Uptime" gives "A~;Uptime;". Values
  // are left out, so a new figure alone leaves the string the same.
  std::string layout;
  for (const TileFact& fact : facts) layout.append(fact.label).append(fact.sparkline ? "~;" : ";");
  return layout;
}

// Replaces the whole grid, one column per fact with the caption in row 0 and the value in row 1.
// The stored label pointers are reset along with it, since they refer to widgets being removed.
void rebuild_facts(MachineTile& tile, const std::vector<TileFact>& facts, const VmSummary& vm) {
  remove_children(*tile.facts_grid);
  tile.fact_values.clear();
  // The one sparkline widget is reused by each rebuild, and a GTK widget can have only one parent.
  // It must leave any box still holding it before it is appended to a new row.
  if (Gtk::Widget* holder = tile.sparkline->get_parent()) {
    if (auto* box = dynamic_cast<Gtk::Box*>(holder)) box->remove(*tile.sparkline);
  }
  tile.uptime_label = nullptr;
  int column = 0;
  for (const TileFact& fact : facts) {
    auto* caption = dim_label(fact.label);
    caption->add_css_class("caption");
    caption->set_wrap(false);
    tile.facts_grid->attach(*caption, column, 0);
    // "100 %" fits beside the sparkline; the other figures take their column.
    auto* value = figure_label(fact.value, {"cv-tile-fact-value"}, fact.sparkline ? 5 : 3);
    value->set_hexpand(!fact.sparkline);
    if (fact.label == "Uptime" && vm.uptime_s) tile.uptime_label = value;
    // Pushed in the order of the facts, because vm_tile later pairs fact_values[i] with facts[i].
    tile.fact_values.push_back(value);
    if (fact.sparkline) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      row->append(*value);
      row->append(*tile.sparkline);
      tile.facts_grid->attach(*row, column, 1);
    } else {
      tile.facts_grid->attach(*value, column, 1);
    }
    ++column;
  }
}

void rebuild_footer(MachineTile& tile, const std::vector<TileChip>& chips,
                    const std::vector<TileButton>& buttons, const VmSummary& vm) {
  remove_children(*tile.chips_box);
  remove_children(*tile.buttons_box);
  for (const TileChip& chip : chips) {
    auto* label = chip_label(chip.text);
    if (chip.monospace) label->add_css_class("monospace");
    if (chip.accent) label->add_css_class("cv-chip-accent");
    label->set_valign(Gtk::Align::CENTER);
    tile.chips_box->append(*label);
  }
  for (const TileButton& b : buttons) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    if (b.label) {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      box->append(*icon_image(b.icon));
      box->append(*Gtk::make_managed<Gtk::Label>(*b.label));
      button->set_child(*box);
      set_accessible_label(*button, *b.label + " " + vm.name);
    } else {
      button->set_icon_name(b.icon);
      set_tooltip(*button, "Open console");
      set_accessible_label(*button, "Open console");
    }
    if (b.suggested) button->add_css_class("suggested-action");
    // The lambda copies the shared pointer, not the string, so the id is read at the click. The
    // action is copied by value because the button list it comes from is gone by then.
    button->signal_clicked().connect(
        [context = tile.context, id = tile.id, action = b.action] { on_tile_button_clicked(context, *id, action); });
    tile.buttons_box->append(*button);
  }
}

}  // namespace

// The tile starts without a summary and with empty signatures, so the vm_tile call at the end
// takes its first-time paths and fills the logo and other parts left empty here.
std::unique_ptr<MachineTile> build_machine_tile(const PageContext& context, const VmSummary& vm) {
  auto tile = std::make_unique<MachineTile>();
  tile->context = context;
  Gtk::Box* card = styled_box();
  tile->card = hold_widget(card);
  card->set_spacing(12);
  card->add_css_class("cv-activatable");
  card->set_size_request(-1, 184);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  tile->logo_slot = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  tile->logo_slot->set_valign(Gtk::Align::CENTER);
  header->append(*tile->logo_slot);
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  names->set_valign(Gtk::Align::CENTER);
  names->set_hexpand(true);
  tile->name_label = ellipsized_label(vm.name, {"heading"});
  tile->name_label->set_ellipsize(Pango::EllipsizeMode::END);
  tile->id_label = ellipsized_label(vm.id, {"monospace", "dim-label", "cv-tile-id"});
  tile->id_label->set_ellipsize(Pango::EllipsizeMode::END);
  names->append(*tile->name_label);
  // The state sits under the name, beside the id: on the name's line it would cut
  // the name short in a tile of the default window's width.
  auto* id_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  id_line->append(*tile->id_label);
  tile->state_pill = pill_label(vm.state);
  id_line->append(*tile->state_pill.box);
  names->append(*id_line);
  header->append(*names);
  tile->menu_button = Gtk::make_managed<Gtk::MenuButton>();
  tile->menu_button->set_icon_name("view-more-symbolic");
  tile->menu_button->add_css_class("flat");
  tile->menu_button->add_css_class("cv-tile-more");
  tile->menu_button->set_valign(Gtk::Align::CENTER);
  set_tooltip(*tile->menu_button, "More");
  // The menu is made when it opens, for the machine as it is then: a popover per tile
  // would cost more to build than the rest of the tile.
  tile->menu_button->set_create_popup_func([button = tile->menu_button, card, context, id = tile->id] {
    button->set_menu_model(vm_actions_menu(*card, context, *id));
  });
  header->append(*tile->menu_button);
  card->append(*header);

  tile->facts_grid = Gtk::make_managed<Gtk::Grid>();
  tile->facts_grid->set_column_homogeneous(true);
  tile->facts_grid->set_column_spacing(12);
  tile->facts_grid->set_row_spacing(2);
  card->append(*tile->facts_grid);

  auto* spark = Gtk::make_managed<Gtk::DrawingArea>();
  spark->set_content_width(40);
  spark->set_content_height(12);
  spark->set_valign(Gtk::Align::CENTER);
  spark->set_halign(Gtk::Align::START);
  // The tile holds its own reference, so the sparkline outlives the fact boxes that rebuild_facts
  // throws away.
  tile->sparkline = hold_widget(spark);
  tile->sparkline_series = std::make_shared<SparklineData>();
  // Attached once: vm_tile writes new readings into this same series object and queues a redraw,
  // so the pointer should not be swapped for a new one.
  attach_sparkline(*spark, tile->sparkline_series);

  tile->detail_label = dim_label("");
  tile->detail_label->add_css_class("caption");
  tile->detail_label->remove_css_class("dim-label");
  tile->detail_label->set_lines(3);
  tile->detail_label->set_ellipsize(Pango::EllipsizeMode::END);
  tile->detail_label->set_visible(false);
  card->append(*tile->detail_label);

  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  footer->add_css_class("cv-tile-foot");
  footer->set_vexpand(true);
  footer->set_valign(Gtk::Align::END);
  tile->chips_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  tile->chips_box->set_hexpand(true);
  tile->chips_box->set_valign(Gtk::Align::CENTER);
  // Chips that do not fit are clipped at the box's edge instead of being drawn over the buttons.
  tile->chips_box->set_overflow(Gtk::Overflow::HIDDEN);
  tile->buttons_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  tile->buttons_box->set_valign(Gtk::Align::CENTER);
  footer->append(*tile->chips_box);
  footer->append(*tile->buttons_box);
  card->append(*footer);

  auto click = Gtk::GestureClick::create();
  click->set_button(3);
  // The gesture is captured as a raw pointer, since a RefPtr stored in its own signal would form a
  // cycle and never be freed. Claiming the press keeps other gestures from acting on it too.
  click->signal_pressed().connect([gesture = click.get(), card, context, id = tile->id](int, double x, double y) {
    gesture->set_state(Gtk::EventSequenceState::CLAIMED);
    row_context_menu(*card, context, *id, x, y);
  });
  card->add_controller(click);
  auto keys = Gtk::EventControllerKey::create();
  // The final false runs this handler before the default one, and returning true stops the key
  // there. A key press has no pointer position, so the menu opens at a fixed point near the card's
  // top left corner.
  keys->signal_key_pressed().connect(
      [card, context, id = tile->id](guint keyval, guint, Gdk::ModifierType mods) {
        if (!is_menu_key(keyval, mods)) return false;
        row_context_menu(*card, context, *id, 24, 24);
        return true;
      },
      false);
  card->add_controller(keys);

  vm_tile(*tile, vm);
  return tile;
}

void vm_tile(MachineTile& tile, const VmSummary& vm) {
  const bool running = vm.state == MachineState::Running;
  const std::uint64_t revision = running ? history_revision(vm.id) : 0;
  // An unchanged summary needs nothing, unless a running machine has a new usage
  // reading for its sparkline; readings of other machines never redraw this one.
  if (tile.summary && *tile.summary == vm && (!running || revision == tile.history_seen)) {
    return;
  }
  // Moving from an optional leaves it engaged with a moved-from value, so tile.summary is not
  // usable until it is assigned again below.
  std::optional<VmSummary> previous = std::move(tile.summary);
  // Widgets taken over from another machine: nothing of its history applies.
  if (previous && previous->id != vm.id) tile.history_seen = 0;
  *tile.id = vm.id;
  tile.summary = vm;
  Gtk::Box& card = *tile.card;

  if (!previous || !same_logo(*previous, vm)) {
    remove_children(*tile.logo_slot);
    tile.logo_slot->append(*os_logo(vm.os_hint.value_or(""), vm.template_id.value_or(""), 36));
  }
  tile.name_label->set_text(vm.name);
  set_tooltip(*tile.name_label, vm.name);
  tile.id_label->set_text(vm.id);
  if (!previous || previous->name != vm.name) set_accessible_label(*tile.menu_button, "More for " + vm.name);
  update_chip_row(*tile.state_pill.box, tile.state_pill.cell, vm.state);

  // Both branches set class, text and visibility, as the card may still carry those of an earlier
  // summary or another machine. A tile can be marked as danger without a message, when it needs
  // attention but has no error problem.
  if (const Problem* p = first_error_problem(vm)) {
    card.add_css_class("cv-danger");
    tile.detail_label->set_text(p->message);
    tile.detail_label->set_visible(true);
  } else {
    if (tile_needs_attention(vm)) {
      card.add_css_class("cv-danger");
    } else {
      card.remove_css_class("cv-danger");
    }
    tile.detail_label->set_text("");
    tile.detail_label->set_visible(false);
  }

  const auto facts = tile_facts(vm);
  std::string facts_sig = facts_signature(facts);
  // Two levels of comparison: an equal signature skips the facts, an equal layout swaps texts in
  // place, and anything else rebuilds the grid.
  if (facts_sig != tile.facts_signature) {
    tile.facts_signature = std::move(facts_sig);
    std::string layout = facts_layout(facts);
    // The size check keeps the index into fact_values below within range.
    if (layout == tile.facts_layout && tile.fact_values.size() == facts.size()) {
      // Same facts, new figures (a CPU share, the uptime): only the texts change,
      // so the grid is neither rebuilt nor laid out anew.
      tile.uptime_label = nullptr;
      for (std::size_t i = 0; i < facts.size(); ++i) {
        if (std::string(tile.fact_values[i]->get_text()) != facts[i].value) tile.fact_values[i]->set_text(facts[i].value);
        // Looked up again on each text update, so the tooltip code finds no label when the machine
        // reports no uptime.
        if (facts[i].label == "Uptime" && vm.uptime_s) tile.uptime_label = tile.fact_values[i];
      }
    } else {
      tile.facts_layout = std::move(layout);
      rebuild_facts(tile, facts, vm);
    }
  }
  // The uptime's tooltip carries the seconds the fact's value rounds away.
  if (tile.uptime_label && vm.uptime_s) set_tooltip(*tile.uptime_label, format_duration(*vm.uptime_s));

  // The revision is recorded even if the line turns out the same, so the same reading is not
  // collected again on the next call. Samples without a CPU figure are skipped, not drawn as zero.
  if (running && revision != tile.history_seen) {
    tile.history_seen = revision;
    std::vector<double> values;
    for (const HistorySample& s : history_samples(vm.id)) {
      if (s.cpu) values.push_back(*s.cpu);
    }
    // A reading that replaced the newest one with the same figure draws the same line.
    if (values != tile.sparkline_series->values || tile.sparkline_series->max != 100) {
      tile.sparkline_series->values = std::move(values);
      tile.sparkline_series->max = 100;
      tile.sparkline->queue_draw();
    }
  }

  const auto chips = tile_chips(vm);
  const auto buttons = tile_buttons(vm);
  // The buttons' accessible labels carry the name.
  std::string footer_sig = footer_signature(chips, buttons) + '\n' + vm.name;
  // A rebuild replaces the buttons and loses any keyboard focus on them, so it waits for a real
  // change in chips, buttons or name.
  if (footer_sig != tile.footer_signature) {
    tile.footer_signature = std::move(footer_sig);
    rebuild_footer(tile, chips, buttons, vm);
  }

  set_accessible_label(card, machine_tile_label(vm));
}

std::string machine_tile_label(const VmSummary& vm) { return vm.name + ", " + state_label(vm.state); }

bool is_menu_key(guint keyval, Gdk::ModifierType mods) {
  // Masking out the other modifiers lets Ctrl+Shift+F10 count, while F10 alone does not.
  const bool shift = (mods & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK;
  return (keyval == GDK_KEY_F10 && shift) || keyval == GDK_KEY_Menu;
}

// Looks the machine up in the model at the click, so the confirmation gets its current record and
// not the summary the tile last drew.
void on_tile_button_clicked(const PageContext& context, const std::string& id, const std::string& action) {
  std::optional<VmSummary> vm = find_machine(*context.model, id);
  if (!vm) return;
  if (action == "console") {
    context.shell->open_vm_tab(id, "console");
    return;
  }
  confirm_force_stop(*vm, action);
}

void row_context_menu(Gtk::Widget& widget, const PageContext& context, const std::string& id, double x, double y) {
  auto model = vm_actions_menu(widget, context, id);
  auto* popover = Gtk::make_managed<Gtk::PopoverMenu>(model);
  // A popover parented by hand belongs to no container's layout, so it must also be unparented by
  // hand, which the closed handler does.
  popover->set_parent(widget);
  popover->set_has_arrow(false);
  popover->set_halign(Gtk::Align::START);
  // A rectangle of one pixel makes the popover point at the given spot, in the widget's own
  // coordinates, and not at the whole widget.
  popover->set_pointing_to(Gdk::Rectangle(to_int32(x), to_int32(y), 1, 1));
  // The unparenting is deferred because doing it here could destroy the popover while it is still
  // emitting this signal.
  popover->signal_closed().connect([popover] { unparent_later(*popover); });
  popover->popup();
}

}  // namespace cv
