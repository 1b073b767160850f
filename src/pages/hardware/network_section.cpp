// Network: one expander per card (user-mode networking) with its model, MAC
// address, port forwards and removal.
#include <glib.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

// Typed and random addresses both come through here, so both meet the same check. Refused text
// queues no save.
void save_nic_mac(HardwareView& view, std::size_t index, const std::string& text) {
  if (!is_mac_address(text)) {
    refuse_entry(view, "That MAC address wasn't saved", "Use the form 52:54:00:12:34:56, or leave it empty.");
    return;
  }
  save_config(view, ConfigEdit::write({"nics", index, "mac"}, text), false, std::nullopt);
}

// `i` is the card's position in the stored list: it goes into the row's key and into every write
// made from this row. Only the title counts from one: of two cards, the first has the key "nic0"
// and the title "Network card 1".
Gtk::ListBoxRow* card_expander(HardwareView& view, const Json& card, std::size_t i, std::size_t count) {
  std::string model = text_at(card, {"model"});
  // A card without a model is shown as the one add_network_card would give it; the card's own JSON
  // stays as it is.
  if (model.empty()) model = "virtio-net-pci";
  Gtk::ListBoxRow* expander = item_expander_row(
      view, "nic" + std::to_string(i), count >= 2 ? "Network card " + std::to_string(i + 1) : "Network card",
      "User-mode networking (NAT) \u00b7 " + choice_label(kNicModelChoices, model), "network-wired-symbolic", nullptr,
      true);

  adw::expander_row_add_row(
      *expander, *choice_field(view, "Card",
                               "The network card the guest sees. VirtIO is fastest; Intel e1000e works without drivers.",
                               nic_model_options(view_caps(view), model), model,
                               choice_write({"nics", i, "model"}, false)));

  auto mac = entry_row("MAC address", "Leave empty for one made from the virtual machine's id, which stays the same.",
                       text_at(card, {"mac"}), "Automatic (stays the same)");
  mac.control->add_css_class("monospace");
  name_control(*mac.control, "MAC address");
  connect_entry_commit(*mac.control, view.self_ref,
                       [i](HardwareView& v, const std::string& text) { save_nic_mac(v, i, text); });
  auto* random = Gtk::make_managed<Gtk::Button>("Random");
  random->set_valign(Gtk::Align::CENTER);
  Gtk::Entry* entry = mac.control;
  // Saves from the click itself and doesn't wait for the entry's commit. The text is set first, so
  // the entry shows the address that is sent.
  random->signal_clicked().connect([entry, i, weak = view.self_ref] {
    const std::string address = random_mac_text(g_random_int());
    entry->set_text(address);
    if (auto v = weak.lock(); v && v->attached) save_nic_mac(*v, i, address);
  });
  adw::row_add_suffix(*mac.row, *random);
  adw::expander_row_add_row(*expander, *mac.row);

  adw::expander_row_add_row(*expander, *build_port_forwards(view, i, card));

  Gtk::ListBoxRow* removal = action_row("Remove this network card", "The guest loses this connection.");
  auto* remove = Gtk::make_managed<Gtk::Button>("Remove card");
  remove->set_valign(Gtk::Align::CENTER);
  remove->signal_clicked().connect([i, weak = view.self_ref] {
    // The rebuild is needed because every handler below holds a fixed position: with card 0 gone,
    // the former card 1 is card 0. The section is revealed, since the removed card's own row may
    // no longer exist.
    if (auto v = weak.lock(); v && v->attached) save_config(*v, ConfigEdit::remove({"nics"}, i), true, "network");
  });
  adw::row_add_suffix(*removal, *remove);
  adw::expander_row_add_row(*expander, *removal);
  return expander;
}

}  // namespace

// Appends to the stored list and leaves the new row to the rebuild. With no fixed key to reveal,
// the hook carries the prefix that all card rows share.
void add_network_card(HardwareView& view) {
  Json card = Json::object();
  card.emplace("forwards", Json::array());
  card.emplace("mac", "");
  card.emplace("model", "virtio-net-pci");
  SaveHooks hooks;
  hooks.reveal_prefix = "nic";
  save_config(view, ConfigEdit::push("nics", std::move(card)), true, std::nullopt, std::move(hooks));
}

void build_network_section(HardwareView& view) {
  Gtk::Button* add = header_add_button("Add network card", [weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached) add_network_card(*v);
  });
  Gtk::Widget* group = add_section(view, "network", "Network", "", add);
  // Read from `shown`, so a card whose save is still waiting in the queue is listed too.
  const Json* cards = find_path(view.shown, {"nics"});
  // A missing list, a value that isn't a list and an empty list all read as offline.
  if (!cards || !cards->is_array() || cards->empty()) {
    adw::group_add(*group, *action_row("No network cards", "The guest is offline."));
    return;
  }
  // One card a step: a long list is laid out over several frames.
  for (std::size_t i = 0; i < cards->size(); ++i)
    later_step(view, [group, card = cards->at(i), i, count = cards->size()](HardwareView& v) {
      // May run on a later frame, so it works on its own copy of the card; `cards` points into
      // `view.shown`, which a later rebuild can replace.
      adw::group_add(*group, *card_expander(v, card, i, count));
    });
}

}  // namespace cv
