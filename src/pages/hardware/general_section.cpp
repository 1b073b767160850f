// General: name, id, QEMU build, operating-system hint, accelerator and notes.
#include <gtkmm/entry.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

Gtk::ListBoxRow* entry_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                             const std::string& text, const std::string& placeholder, bool monospace,
                             EntryStep step) {
  // The label and the field come from one call; `text` is what the configuration shows now, and
  // connect_entry_commit takes it as the last committed text, so leaving the untouched field sends
  // nothing.
  auto r = entry_row(title, subtitle, text, placeholder);
  if (monospace) r.control->add_css_class("monospace");
  name_control(*r.control, title);
  connect_entry_commit(*r.control, view.self_ref, std::move(step));
  return r.row;
}

// Puts the notes into the group as two widgets, a title row and the text area below it. This is
// why the caller queues it with later_step rather than later_section_row, whose builders return a
// single row.
void add_notes(HardwareView& view, Gtk::Widget& group) {
  adw::group_add(group, *action_row("Notes", "Shown on its Overview."));
  const std::string notes = text_at(view.shown, {"notes"});
  TextArea area = text_area(notes, false, 64);
  name_control(*area.view, "Notes");
  group_add_text_area(group, *area.scrolled);
  // Notes are kept exactly as typed: blank lines and spaces included.
  auto committed = std::make_shared<std::string>(notes);
  Gtk::TextView* text_view = area.view;
  auto focus = Gtk::EventControllerFocus::create();
  // The handler keeps the text view as a plain pointer and the page as a weak reference, so a
  // focus leave that arrives while the page is going away finds no view and sends nothing.
  // `committed` is shared because it has to outlive this function.
  focus->signal_leave().connect([text_view, committed, view = view.self_ref] {
    std::string text = text_view_text(*text_view);
    // Without this comparison every pass of the focus through the area would save, even with
    // nothing typed.
    if (text == *committed) return;
    *committed = text;
    auto v = view.lock();
    if (!v || !v->attached) return;
    save_config(*v, ConfigEdit::write({"notes"}, text), false, std::nullopt);
  });
  // The controller sits on the scrolled window, which contains the text view, so it reports the
  // focus leaving the area as a whole.
  area.scrolled->add_controller(focus);
}

// The build and the operating system.
void add_qemu_rows(HardwareView& view, Gtk::Widget& group) {
  // The row's texts are computed when the step runs, from the facts and configuration of that
  // moment. The choice asks for a rebuild because the subtitle describes the chosen build and
  // would otherwise still describe the previous one.
  later_section_row(view, group, [](HardwareView& v) {
    const Json host = host_facts(v);
    return choice_field(v, "QEMU", qemu_install_subtitle(host, effective_install(v.shown, host)),
                        qemu_install_options(host), text_at(v.shown, {"qemu_install"}),
                        choice_write({"qemu_install"}, true, true, "general"));
  });
  // The hint is free text: an emptied entry is saved as an empty string, not as null, and no check
  // refuses it.
  later_section_row(view, group, [](HardwareView& v) {
    return entry_field(v, "Operating system", "Used for its icon and defaults only.", text_at(v.shown, {"os_hint"}),
                       "e.g. ubuntu-24.04", true, [](HardwareView& v, const std::string& hint) {
                         save_config(v, ConfigEdit::write({"os_hint"}, hint), false, std::nullopt);
                       });
  });
}

// Any stored mode other than "explicit", a missing one included, is shown as Auto.
Gtk::Widget* accelerator_row(HardwareView& view) {
  const bool explicit_mode = text_at(view.shown, {"accel", "mode"}) == "explicit";
  // The mode is written as a whole object: a new explicit list comes from the
  // machine's QEMU build, and an old list or other member is never carried over.
  ChoiceSave mode_save;
  // add_accelerator_rows decides while building whether the list row exists, so a change of mode
  // needs a rebuild for that row to appear or go.
  mode_save.rebuild = true;
  mode_save.reveal = "general";
  mode_save.edit = [view = view.self_ref](const std::string& mode) {
    Json accel = Json::object();
    accel.emplace("mode", mode == "auto" ? "auto" : "explicit");
    if (mode != "auto") {
      // The build is looked up when the user chooses, from the configuration of that moment rather
      // than from the one the row was drawn with. For a build reporting tcg and kvm the change is
      // mode "explicit" with the list kvm, tcg.
      auto v = view.lock();
      const Json host = v ? host_facts(*v) : Json();
      accel.emplace("list", explicit_accel_list(host, v ? effective_install(v->config, host) : std::string()));
    }
    return ConfigEdit::write({"accel"}, std::move(accel));
  };
  return choice_field(view, "Accelerator",
                      explicit_mode ? "Tried in order. Put tcg last for a software fallback."
                                    : "The best hardware accelerator for this computer, with TCG as the fallback.",
                      kAccelModeChoices, explicit_mode ? "explicit" : "auto", mode_save);
}

Gtk::Widget* accelerator_list_row(HardwareView& view) {
  return entry_field(view, "Accelerators in order", "Separated by commas, for example kvm, tcg.",
                     join_texts(string_list_at(view.shown, {"accel", "list"}), ", "), "kvm, tcg", true,
                     [](HardwareView& v, const std::string& text) {
                       // The mode goes along with the list because the write replaces the whole
                       // accel object; a list alone would drop the mode, and the next build would
                       // show Auto.
                       Json accel = Json::object();
                       accel.emplace("mode", "explicit");
                       accel.emplace("list", parse_comma_list(text));
                       save_config(v, ConfigEdit::write({"accel"}, std::move(accel)), false, std::nullopt);
                     });
}

void add_accelerator_rows(HardwareView& view, Gtk::Widget& group) {
  later_section_row(view, group, &accelerator_row);
  // The condition is read while the rows are queued, not when the step runs, and the list row is
  // queued second so that it lands below the mode.
  if (text_at(view.shown, {"accel", "mode"}) == "explicit") later_section_row(view, group, &accelerator_list_row);
}

}  // namespace

void build_general_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "general", "General", "", nullptr);

  // A row a step: opening the tab lays them out over frames.
  later_section_row(view, *group, [](HardwareView& v) {
    return entry_field(v, "Name", "What Corrivan calls it, in the library and the sidebar.", text_at(v.shown, {"name"}),
                       "", false, [](HardwareView& v, const std::string& name) {
                         // The text arrives trimmed, so a name made only of spaces is refused here
                         // too.
                         if (name.empty()) {
                           refuse_entry(v, "The name can't be empty", "Type a name for the virtual machine.");
                           return;
                         }
                         save_config(v, ConfigEdit::write({"name"}, name), false, std::nullopt);
                       });
  });
  later_section_row(view, *group, [](HardwareView& v) {
    Gtk::ListBoxRow* id_row = action_row("Id", "Its folder's name; it can't be changed.");
    auto* id = Gtk::make_managed<Gtk::Label>(v.vm_id);
    id->add_css_class("monospace");
    make_selectable(*id);
    id->set_valign(Gtk::Align::CENTER);
    adw::row_add_suffix(*id_row, *id);
    return id_row;
  });
  // With view.vz set, the build, operating-system and accelerator rows are all left out; the name,
  // id and notes remain.
  if (!view.vz) {
    add_qemu_rows(view, *group);
    add_accelerator_rows(view, *group);
  }
  // Queued last so that the notes end the group. The step holds the group as a plain pointer, so
  // the group has to exist until the step has run.
  later_step(view, [group](HardwareView& v) { add_notes(v, *group); });
}

}  // namespace cv
