// SMBIOS and extras: the QEMU machine type and three lists passed straight to
// QEMU's command line.
#include <gtkmm/entry.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

Gtk::Widget* machine_type_row(HardwareView& view) {
  const std::string machine = text_at(view.shown, {"machine"});
  const Json& caps = view_caps(view);
  auto r = entry_row("Machine type",
                     caps_entry_subtitle(caps, "machines", machine,
                                         "QEMU's machine, such as q35 (a modern PC) or pc (an older one)."),
                     machine, "q35");
  r.control->add_css_class("monospace");
  name_control(*r.control, "Machine type");
  connect_entry_commit(*r.control, view.self_ref, [](HardwareView& v, const std::string& text) {
    save_config(v, ConfigEdit::write({"machine"}, text), true, "extras");
  });
  add_entry_suggestions(*r.control, caps_names(caps, "machines"), false);
  return r.row;
}

// The lists passed straight to QEMU: title, subtitle, configuration key.
struct ExtraList {
  const char* title;
  const char* subtitle;
  const char* key;
};
constexpr ExtraList kExtraLists[] = {
    {"SMBIOS", "Each line becomes -smbios with it, such as type=1,manufacturer=…", "smbios"},
    {"Extra devices", "Each line becomes -device with it, after the devices Corrivan manages.", "extra_devices"},
    {"Extra QEMU arguments",
     "One argument per line, added last and passed as they are: the way to say anything the settings above can't.",
     "extra_args"},
};

}  // namespace

// A row, or a list with its title, a step.
void build_extras_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "extras", "SMBIOS and extras", "", nullptr);
  later_section_row(view, *group, &machine_type_row);
  for (const ExtraList& list : kExtraLists)
    later_step(view, [group, list](HardwareView& v) { multiline_row(v, *group, list.title, list.subtitle, list.key); });
}

}  // namespace cv
