// A network card's port forwards: a grid with one line per forward and presets
// that add one. Every change writes the card's whole list.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinbutton.h>

#include "engine/records/json_integer.hpp"
#include "engine/records/json_members.hpp"
#include "format/labels.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/tooltip.hpp"

namespace cv {

namespace {

// What every control of one card shares: the working list, written whole.
struct CardForwards {
  // Weak, so a row that outlives its tab doesn't keep the view alive; saves stop once it is gone.
  HardwareViewWeak view;
  // Position in `nics`, fixed when the row is built; it selects the list to write and the "nic"
  // row to reveal.
  std::size_t card = 0;
  // Runs ahead of the configuration: each edit changes it first and then sends it whole, so a
  // second edit made before the first is stored still includes it.
  Json working = Json::array();
  Gtk::Box* box = nullptr;  // the row's content, refilled when the list is reset
};
using CardPtr = std::shared_ptr<CardForwards>;

// Declared early because the two sides call each other: the filled controls save, and a failed
// save fills the box again.
void fill_port_forwards(const CardPtr& card);

Json forwards_of(const Json& config, std::size_t card) {
  return json_as_array(find_path(config, {"nics", card, "forwards"}));
}

// Callers change `working` first, then call this. `rebuild` is for changes that alter which lines
// exist or what they show; only then is the card's row revealed again, "nic1" for the second card.
void save_port_forwards(const CardPtr& card, bool rebuild) {
  auto v = card->view.lock();
  if (!v || !v->attached) return;
  std::optional<std::string> reveal;
  if (rebuild) reveal = "nic" + std::to_string(card->card);
  SaveHooks hooks;
  // A list that was not stored no longer matches the lines on screen: both
  // start again from the configuration.
  hooks.not_saved = [weak = std::weak_ptr<CardForwards>(card)](HardwareView& view) {
    // The outcome may arrive after a rebuild has destroyed the row and its list, and then there is
    // nothing to reset.
    auto c = weak.lock();
    if (!c) return;
    // Taken with the waiting changes applied, so edits queued behind the failed one stay on
    // screen.
    c->working = forwards_of(shown_config(view), c->card);
    fill_port_forwards(c);
  };
  save_config(*v, ConfigEdit::write({"nics", card->card, "forwards"}, card->working), rebuild, std::move(reveal),
              std::move(hooks));
}

// Changes one member of forward `j` in the working list and saves the list, unless nothing would
// change.
void set_forward_field(const CardPtr& card, std::size_t j, const std::string& key, Json value, bool rebuild) {
  if (j >= card->working.size()) return;
  Json& forward = card->working.at(j);
  const Json* current = find_path(forward, {key});
  // An absent member counts as null, so writing null to it saves nothing. Equal values stop here
  // too, which spares a request when a control reports the value it already had.
  if (current ? *current == value : value.is_null()) return;
  // An entry that isn't an object is replaced by an empty one so that the member can be written.
  // `current` points into the old value and must not be used after this.
  if (!forward.is_object()) forward = Json::object();
  write_path(forward, {key}, std::move(value));
  save_port_forwards(card, rebuild);
}

void add_forward_preset(const CardPtr& card, const std::string& label, std::int64_t guest_port) {
  Json forward = Json::object();
  forward.emplace("guest_port", guest_port);
  forward.emplace("host_addr", "127.0.0.1");
  forward.emplace("host_port", 0);
  forward.emplace("label", label);
  forward.emplace("proto", "tcp");
  card->working.push_back(std::move(forward));
  save_port_forwards(card, true);
}

// Needs the rebuild because the remaining controls hold fixed indices: after forward 0 goes, the
// former forward 1 is forward 0.
void remove_forward(const CardPtr& card, std::size_t j) {
  if (j >= card->working.size()) return;
  card->working.erase(j);
  save_port_forwards(card, true);
}

Gtk::Label* caption(const std::string& text) {
  Gtk::Label* label = dim_label(text);
  label->add_css_class("caption");
  label->set_wrap(false);
  return label;
}

Gtk::Entry* cell_entry(int width, const std::string& text, const std::string& name) {
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_width_chars(width);
  entry->set_text(text);
  entry->set_valign(Gtk::Align::CENTER);
  name_control(*entry, name);
  return entry;
}

// The entry commit of a cell, for forward j of the card.
void commit_cell(Gtk::Entry& entry, const CardPtr& card, std::size_t j,
                 std::function<void(HardwareView&, const CardPtr&, std::size_t, const std::string&)> step) {
  std::weak_ptr<CardForwards> weak = card;
  // The step receives the card as an argument, so the lambdas passed in capture nothing and can't
  // keep it alive by accident.
  connect_entry_commit(entry, card->view, [weak, j, step = std::move(step)](HardwareView& v, const std::string& text) {
    if (auto c = weak.lock()) step(v, c, j, text);
  });
}

// Builds the controls of one forward. Handlers keep the index `j` and look the forward up again,
// since adding, removing or resetting entries can invalidate the reference used here.
void attach_forward(Gtk::Grid& grid, const CardPtr& card, std::size_t j) {
  const Json& forward = card->working.at(j);
  const int line = static_cast<int>(2 * j + 1);
  const std::int64_t guest = integer_at(forward, {"guest_port"});
  const std::string address = text_at(forward, {"host_addr"});
  const std::int64_t host_port = integer_at(forward, {"host_port"});

  Gtk::Entry* label = cell_entry(10, text_at(forward, {"label"}), "Label");
  label->set_placeholder_text(port_service_name("", guest));
  commit_cell(*label, card, j, [](HardwareView&, const CardPtr& c, std::size_t k, const std::string& text) {
    set_forward_field(c, k, "label", text, false);
  });
  grid.attach(*label, 0, line);

  static const char* const kProtocols[] = {"TCP", "UDP", nullptr};
  auto* proto = Glib::wrap(GTK_DROP_DOWN(gtk_drop_down_new_from_strings(kProtocols)));
  // Anything but exactly "udp", a missing protocol included, shows as TCP. Selecting before the
  // handler is connected keeps this from being saved as a change.
  proto->set_selected(text_at(forward, {"proto"}) == "udp" ? 1 : 0);
  proto->set_valign(Gtk::Align::CENTER);
  name_control(*proto, "Protocol");
  proto->property_selected().signal_changed().connect([proto, j, weak = std::weak_ptr<CardForwards>(card)] {
    if (auto c = weak.lock()) set_forward_field(c, j, "proto", proto->get_selected() == 1 ? "udp" : "tcp", false);
  });
  grid.attach(*proto, 1, line);

  // The entry shows the loopback address for a forward without one, and counts
  // it as committed, so leaving it untouched sends nothing.
  Gtk::Entry* addr = cell_entry(12, address.empty() ? "127.0.0.1" : address, "Address on this computer");
  addr->add_css_class("monospace");
  // Unlike the other cells, this one asks for a rebuild, because the warning below the line
  // depends on the address.
  commit_cell(*addr, card, j, [](HardwareView&, const CardPtr& c, std::size_t k, const std::string& text) {
    set_forward_field(c, k, "host_addr", text, true);
  });
  grid.attach(*addr, 2, line);

  // A stored 0 becomes an empty cell, so the "auto" placeholder shows.
  Gtk::Entry* port = cell_entry(7, host_port > 0 ? std::to_string(host_port) : "",
                                "Port on this computer (empty: picked at each start)");
  port->set_input_purpose(Gtk::InputPurpose::DIGITS);
  port->set_placeholder_text("auto");
  commit_cell(*port, card, j, [](HardwareView& v, const CardPtr& c, std::size_t k, const std::string& text) {
    // No value means the text was refused: the working list stays as it was and nothing is sent.
    std::optional<std::int64_t> value = host_port_value(text);
    if (!value) {
      refuse_entry(v, "That port wasn't saved",
                   "Use a port from 1 to 65535, or leave it empty to pick one at each start.");
      return;
    }
    set_forward_field(c, k, "host_port", *value, false);
  });
  grid.attach(*port, 3, line);

  auto* arrow = Gtk::make_managed<Gtk::Label>("\u2192");
  arrow->set_valign(Gtk::Align::CENTER);
  grid.attach(*arrow, 4, line);

  auto* spin = Glib::wrap(GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(1, 65535, 1)));
  spin->set_numeric(true);
  // A forward without a guest port shows 1, the lowest the range allows. The handler is connected
  // afterwards, so the stored list keeps its value until the user changes it.
  spin->set_value(static_cast<double>(std::max<std::int64_t>(guest, 1)));
  spin->set_valign(Gtk::Align::CENTER);
  name_control(*spin, "Port in the guest");
  spin->signal_value_changed().connect([spin, j, weak = std::weak_ptr<CardForwards>(card)] {
    // No rebuild here: it would destroy the spin button while the user is still stepping it.
    if (auto c = weak.lock()) set_forward_field(c, j, "guest_port", saturating_integer(spin->get_value()), false);
  });
  grid.attach(*spin, 5, line);

  auto* remove = Gtk::make_managed<Gtk::Button>();
  remove->set_icon_name("window-close-symbolic");
  remove->add_css_class("flat");
  set_tooltip(*remove, "Remove this forward");
  name_control(*remove, "Remove this forward");
  remove->set_valign(Gtk::Align::CENTER);
  remove->signal_clicked().connect([j, weak = std::weak_ptr<CardForwards>(card)] {
    if (auto c = weak.lock()) remove_forward(c, j);
  });
  grid.attach(*remove, 6, line);

  // An empty address counts as loopback, matching what the entry shows for it.
  if (!address.empty() && address != "127.0.0.1" && address != "localhost") {
    Gtk::Label* warning = dim_label("Listening on " + (address == "0.0.0.0" ? std::string("every address") : address) +
                                    " opens this guest port to your network.");
    warning->add_css_class("caption");
    warning->add_css_class("warning");
    grid.attach(*warning, 0, line + 1, 7, 1);
  }
}

// Draws the whole box from `working` alone, on first build and again after a failed save. The old
// controls go first, and with them the indices they held.
void fill_port_forwards(const CardPtr& card) {
  Gtk::Box& box = *card->box;
  remove_all_children(box);
  auto* title = Gtk::make_managed<Gtk::Label>("Port forwards");
  title->set_xalign(0);
  box.append(*title);
  Gtk::Label* explanation = dim_label(
      "This computer's port \u2192 the guest's port. Leave this computer's port empty to pick a free one at each start; "
      "the virtual machine keeps it.");
  explanation->add_css_class("caption");
  explanation->set_max_width_chars(-1);
  box.append(*explanation);

  // Without forwards there is no grid and no headings, only the explanation and the presets.
  if (!card->working.empty()) {
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_column_spacing(8);
    grid->set_row_spacing(6);
    const char* headings[] = {"Label", "Protocol", "Address", "This computer", "", "Guest", ""};
    for (int c = 0; c < 7; ++c) {
      Gtk::Label* heading = caption(headings[c]);
      // The columns of the arrow and of the remove buttons have no heading to read out.
      if (!*headings[c]) hide_from_screen_readers(*heading);
      grid->attach(*heading, c, 0);
    }
    for (std::size_t j = 0; j < card->working.size(); ++j) attach_forward(*grid, card, j);
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // Lines too wide for the window scroll sideways; vertically the grid takes its full height and
    // leaves scrolling to the page.
    scroll->set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::NEVER);
    scroll->set_propagate_natural_height(true);
    scroll->set_child(*grid);
    box.append(*scroll);
  }

  auto* presets = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  const std::tuple<const char*, const char*, std::int64_t> kPresets[] = {
      {"+ SSH (22)", "SSH", 22}, {"+ RDP (3389)", "RDP", 3389}, {"+ HTTP (80)", "HTTP", 80}, {"+ Custom", "", 8080}};
  for (const auto& [text, label, port] : kPresets) {
    auto* button = Gtk::make_managed<Gtk::Button>(text);
    // Label and port are copied into the handler because `kPresets` is local and gone by the time
    // of a click. "+ Custom" adds an empty label and guest port 8080 as a starting point.
    button->signal_clicked().connect([label = std::string(label), port = port, weak = std::weak_ptr<CardForwards>(card)] {
      if (auto c = weak.lock()) add_forward_preset(c, label, port);
    });
    presets->append(*button);
  }
  box.append(*presets);
}

}  // namespace

// Sets up the shared state before filling: the view, index, list and box must all be in place when
// fill_port_forwards runs, as the controls it makes read them.
Gtk::ListBoxRow* build_port_forwards(HardwareView& view, std::size_t index, const Json& card_json) {
  auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
  row->set_activatable(false);
  row->set_selectable(false);
  set_accessible_label(*row, "Port forwards");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  box->set_margin_top(10);
  box->set_margin_bottom(12);
  box->set_margin_start(12);
  box->set_margin_end(12);
  row->set_child(*box);

  auto card = std::make_shared<CardForwards>();
  card->view = view.self_ref;
  card->card = index;
  const Json* list = find_path(card_json, {"forwards"});
  // Anything that isn't a list leaves `working` as the empty array it began as, so the code that
  // indexes and appends can rely on an array.
  if (list && list->is_array()) card->working = *list;
  card->box = box;
  fill_port_forwards(card);
  // The card's controls hold it weakly; the row keeps it for as long as it lives.
  row->set_data("cv-forwards", new CardPtr(card), [](gpointer data) { delete static_cast<CardPtr*>(data); });
  return row;
}

}  // namespace cv
