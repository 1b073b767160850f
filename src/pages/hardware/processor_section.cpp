// CPU: the processor model with the build's models as suggestions, the topology
// sockets × cores × threads with its vCPU count, and feature flags. A "vz"
// machine has one processor count. A row a step.
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>

#include "engine/records/json_integer.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/rows.hpp"
#include "ui/tooltip.hpp"

namespace cv {

namespace {

// The spin buttons of one row and what their handlers need. Each handler holds the struct by
// shared_ptr, so it lives as long as a connected signal does, while the view is held weakly and
// can go away first.
struct TopologyControls {
  Gtk::Label* label = nullptr;  // none for a "vz" machine
  Gtk::SpinButton* sockets = nullptr;
  Gtk::SpinButton* cores = nullptr;
  Gtk::SpinButton* threads = nullptr;
  HardwareViewWeak view;
  // Spin buttons not shown (a "vz" machine's sockets and threads), kept for their values.
  std::vector<Glib::RefPtr<Gtk::SpinButton>> unshown;
};

// GTK keeps the value as a double; the configuration members are written as integers.
std::int64_t spin_integer(Gtk::SpinButton& spin) { return saturating_integer(spin.get_value()); }

// Does nothing without a label, so the same save path serves the "vz" row, which shows no vCPU
// count.
void update_vcpu_label(const TopologyControls& t) {
  if (!t.label) return;
  t.label->set_text("= " + vcpu_text(vcpu_count(spin_integer(*t.sockets), spin_integer(*t.cores),
                                                spin_integer(*t.threads))));
}

// Every change writes all three members, and only when one differs from what is stored.
void save_cpu_topology(const TopologyControls& t) {
  // The count is refreshed before the view is checked, so it follows the spin buttons even when
  // nothing can be saved.
  update_vcpu_label(t);
  auto v = t.view.lock();
  // A signal may arrive after the view is gone or detached; there is then nothing to save into.
  if (!v || !v->attached) return;
  ConfigEdit edit;
  edit.unless_equal = true;
  // The three members go in one edit, so a single step of one spin button can't leave a
  // half-changed topology stored.
  edit.writes = {{{"cpu", "sockets"}, spin_integer(*t.sockets)},
                 {{"cpu", "cores"}, spin_integer(*t.cores)},
                 {{"cpu", "threads"}, spin_integer(*t.threads)}};
  save_config(*v, std::move(edit), false, std::nullopt);
}

// Makes a spin button from 1 to `maximum` in steps of 1. The value is set here, before a caller
// connects a handler, so building the row saves nothing.
Gtk::SpinButton* topology_spin(const Json& config, const char* member, double maximum) {
  auto* spin = Glib::wrap(GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(1, maximum, 1)));
  // A stored 0 or negative count is raised to 1, and GTK holds the value to the upper end: 100
  // sockets would show as 64. The corrected number reaches the configuration only with the next
  // change, since this only fills the widget.
  spin->set_value(static_cast<double>(std::max<std::int64_t>(integer_at(config, {"cpu", member}), 1)));
  spin->set_valign(Gtk::Align::CENTER);
  spin->set_numeric(true);
  return spin;
}

// Sockets × cores × threads, with the vCPU count they make.
std::shared_ptr<TopologyControls> topology_controls(HardwareView& view) {
  // Reads all three counts from the configuration shown. The label stays null, and both row
  // builders connect their own handlers afterwards.
  auto controls = std::make_shared<TopologyControls>();
  controls->sockets = topology_spin(view.shown, "sockets", 64);
  controls->cores = topology_spin(view.shown, "cores", 256);
  controls->threads = topology_spin(view.shown, "threads", 8);
  controls->view = view.self_ref;
  return controls;
}

// A "vz" machine's one processor count.
Gtk::Widget* processors_row(HardwareView& view) {
  // All three spin buttons are made although only the cores are shown, because save_cpu_topology
  // reads all three.
  std::shared_ptr<TopologyControls> controls = topology_controls(view);
  for (Gtk::SpinButton* spin : {controls->sockets, controls->threads}) {
    // These two get no parent widget, so nothing else would own them. Sinking the floating
    // reference makes it a real one, and make_refptr_for_instance takes that one over without
    // adding another; it is released when `unshown` goes.
    g_object_ref_sink(spin->gobj());
    controls->unshown.push_back(Glib::make_refptr_for_instance<Gtk::SpinButton>(spin));
  }
  Gtk::ListBoxRow* row = action_row("Processors", "How many processors the guest sees.");
  name_control(*controls->cores, "Processors");
  adw::row_add_suffix(*row, *controls->cores);
  // The hidden sockets and threads go along with their stored values, kept in range.
  controls->cores->signal_value_changed().connect([controls] { save_cpu_topology(*controls); });
  return row;
}

// An unset model and "auto" are treated as the same choice in both directions: an empty stored
// text shows as "auto", and an entry that is cleared writes "auto".
Gtk::Widget* model_row(HardwareView& view) {
  const std::string stored = text_at(view.shown, {"cpu", "model"});
  const std::string model = stored.empty() ? "auto" : stored;
  // Chosen from the model stored when the row is built: "auto" gets its own explanation, a named
  // model the text found for it in the capabilities. The commit handler below only saves.
  const std::string subtitle =
      model == "auto" ? "auto: the host's own processor under a hardware accelerator, max otherwise."
                      : caps_entry_subtitle(view_caps(view), "cpus", model, "The processor model QEMU shows the guest.");
  auto r = entry_row("Model", subtitle, model, "auto");
  r.control->add_css_class("monospace");
  name_control(*r.control, "Model");
  // The lambda captures nothing and gets the view as an argument, so it holds no reference to
  // `view` that could outlive it.
  connect_entry_commit(*r.control, view.self_ref, [](HardwareView& v, const std::string& text) {
    save_config(v, ConfigEdit::write({"cpu", "model"}, text.empty() ? "auto" : text), false, std::nullopt);
  });
  add_entry_suggestions(*r.control, caps_names(view_caps(view), "cpus"), true);
  return r.row;
}

// Builds the row in a fixed order: values first, then the label, then the handlers, so that
// filling in the widgets does not count as a change by the user.
Gtk::Widget* topology_row(HardwareView& view) {
  std::shared_ptr<TopologyControls> controls = topology_controls(view);
  // Zero or less means the host's count is not known; the subtitle then leaves out the comparison
  // with this computer.
  const std::int64_t host_cpus = integer_at(host_facts(view), {"cpus"});
  controls->label = Gtk::make_managed<Gtk::Label>();
  controls->label->add_css_class("heading");
  // A reserved width with the text at its left edge keeps the spin buttons from moving when the
  // count gains or loses a digit.
  controls->label->set_width_chars(10);
  controls->label->set_xalign(0);
  // Needed once by hand, since the handlers run only on a later change.
  update_vcpu_label(*controls);
  for (Gtk::SpinButton* spin : {controls->sockets, controls->cores, controls->threads})
    spin->signal_value_changed().connect([controls] { save_cpu_topology(*controls); });
  Gtk::ListBoxRow* topology = action_row(
      "Topology", host_cpus > 0 ? "Sockets × cores × threads. This computer has " + std::to_string(host_cpus) +
                                      " processors; more vCPUs than that makes the guest slower, not faster."
                                : "Sockets × cores × threads.");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->set_valign(Gtk::Align::CENTER);
  const std::pair<Gtk::SpinButton*, const char*> spins[] = {
      {controls->sockets, "Sockets"}, {controls->cores, "Cores"}, {controls->threads, "Threads"}};
  for (std::size_t i = 0; i < 3; ++i) {
    // The sign goes before the second and third spin button only, giving sockets × cores ×
    // threads.
    if (i) {
      auto* times = Gtk::make_managed<Gtk::Label>("×");
      times->add_css_class("dim-label");
      box->append(*times);
    }
    // The spin buttons have no visible caption of their own, so the name is given both as a
    // tooltip and to assistive technology.
    set_tooltip(*spins[i].first, spins[i].second);
    name_control(*spins[i].first, spins[i].second);
    box->append(*spins[i].first);
  }
  box->append(*controls->label);
  adw::row_add_suffix(*topology, *box);
  return topology;
}

// The stored list is edited as one text: "+avx2" and "-hypervisor" show as "+avx2, -hypervisor",
// and a commit splits the text at its commas again.
Gtk::Widget* flags_row(HardwareView& view) {
  auto flags = entry_row("Feature flags", "Added to the model, separated by commas: +avx2, -hypervisor, vendor=GenuineIntel.",
                         join_texts(string_list_at(view.shown, {"cpu", "flags"}), ", "),
                         "+avx2, vendor=GenuineIntel");
  flags.control->add_css_class("monospace");
  name_control(*flags.control, "Feature flags");
  connect_entry_commit(*flags.control, view.self_ref, [](HardwareView& v, const std::string& text) {
    // Writes the whole list, so a flag deleted from the text is gone from the configuration too.
    save_config(v, ConfigEdit::write({"cpu", "flags"}, parse_comma_list(text)), false, std::nullopt);
  });
  return flags.row;
}

}  // namespace

// Hands over the row builders as functions instead of calling them here; the order of these calls
// is the order in which the rows are asked for. A "vz" machine gets the single count and neither
// model nor flags.
void build_processor_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "cpu", view.vz ? "Processor" : "CPU", "", nullptr);
  if (view.vz) {
    later_section_row(view, *group, &processors_row);
    return;
  }
  later_section_row(view, *group, &model_row);
  later_section_row(view, *group, &topology_row);
  later_section_row(view, *group, &flags_row);
}

}  // namespace cv
