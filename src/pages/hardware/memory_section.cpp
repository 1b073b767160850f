// Memory: the guest's size, edited in GiB and stored in MiB, with presets that
// fit this computer.
#include <gtkmm/box.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/handlers.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

// Whole GiB, so each preset converts to an exact MiB count and can be compared for equality with
// the stored size.
constexpr std::int64_t kPresetsGib[] = {1, 2, 4, 8, 16, 32};

// Shared by the strip and the spin button's handler; that handler's closure owns it, so it lives
// as long as the connection does.
struct MemoryControls {
  Gtk::ListBoxRow* row = nullptr;
  std::vector<std::pair<std::int64_t, Gtk::ToggleButton*>> presets;  // (MiB, button)
  HardwareViewWeak view;
  std::int64_t host_mib = 0;
};

// The one route to a save: a preset button only sets the spin button, whose value-changed signal
// lands here. Subtitle and presets are brought in line before the view is checked.
void save_memory(Gtk::SpinButton& spin, const MemoryControls& m) {
  const std::int64_t mib = gib_value_to_mib(spin.get_value());
  adw::row_set_subtitle_text(*m.row, memory_subtitle(m.host_mib, mib));
  for (const auto& [preset, button] : m.presets) {
    // set_active emits toggled, not clicked, so pressing or releasing a preset from here doesn't
    // run its click handler and set the spin button again.
    if (button->get_active() != (preset == mib)) button->set_active(preset == mib);
  }
  auto v = m.view.lock();
  if (!v || !v->attached || mib <= 0) return;
  ConfigEdit edit = ConfigEdit::write({"memory_mib"}, mib);
  edit.unless_equal = true;
  save_config(*v, std::move(edit), false, std::nullopt);
}

}  // namespace

void build_memory_section(HardwareView& view) {
  const std::int64_t guest = integer_at(view.shown, {"memory_mib"});
  const std::int64_t host = integer_at(host_facts(view), {"memory_mib"});
  Gtk::Widget* group = add_section(view, "memory", "Memory", "", nullptr);

  auto r = gib_spin_row("Memory", memory_subtitle(host, guest), 0, 0.25, 4096, 0.5);
  Gtk::SpinButton* spin = r.control;
  spin->set_digits(2);
  // The factor is 1/1024, so 1536 MiB shows as 1.50.
  spin->set_value(static_cast<double>(guest) * 0.0009765625);
  attach_format_spin_value(*spin);
  name_control(*spin, "Memory in GiB");

  auto controls = std::make_shared<MemoryControls>();
  controls->row = r.row;
  controls->view = view.self_ref;
  controls->host_mib = host;

  auto* strip = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  strip->add_css_class("cv-presets");
  strip->add_css_class("linked");
  strip->set_valign(Gtk::Align::CENTER);
  for (std::int64_t gib : kPresetsGib) {
    const std::int64_t mib = gib * 1024;
    // With a host of 16000 MiB, 8 GiB (8192) is offered and 16 GiB (16384) is not. A host size of
    // zero counts as unknown and leaves every preset in.
    if (host > 0 && mib > host) continue;
    auto* button = Gtk::make_managed<Gtk::ToggleButton>(std::to_string(gib) + " GiB");
    button->set_active(mib == guest);
    button->signal_clicked().connect([spin, button, mib, gib] {
      spin->set_value(static_cast<double>(gib));
      // Clicking the preset already chosen changes nothing; it stays pressed.
      button->set_active(gib_value_to_mib(spin->get_value()) == mib);
    });
    strip->append(*button);
    controls->presets.emplace_back(mib, button);
  }
  auto* holder = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  holder->set_valign(Gtk::Align::CENTER);
  holder->append(*strip);
  adw::row_add_suffix(*r.row, *holder);
  // The presets read first, before the spin button and its unit.
  if (auto* suffixes = dynamic_cast<Gtk::Box*>(holder->get_parent()))
    gtk_box_reorder_child_after(suffixes->gobj(), GTK_WIDGET(holder->gobj()), nullptr);

  // Connected only after the stored value and the presets are set, so building the section never
  // saves.
  spin->signal_value_changed().connect([spin, controls] { save_memory(*spin, *controls); });
  adw::group_add(*group, *r.row);
}

}  // namespace cv
