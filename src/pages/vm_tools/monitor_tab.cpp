/*
 * Runs a small command console for a live machine: the entry's text goes to the engine on a
 * worker, and command and reply are appended to a transcript that is shown whole each time.
 * MonitorTab ties entry, history and transcript together and is shared by the entry's handler and
 * pending replies. A machine that isn't live, or is still starting, gets an explanation instead.
 */
#include "pages/vm_tools/monitor_tab.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "format/text_transforms.hpp"
#include "pages/vm_tools/monitor_text.hpp"
#include "pages/vm_tools/text_areas.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

struct MonitorTab {
  AppModelPtr model;
  std::string vm_id;
  CommandHistory history;
  std::string transcript;
  ReadonlyText area;
  WeakWidget alive;  // the transcript view; replies may outlive the tab
  Gtk::Entry* entry = nullptr;
};

void show_monitor_output(MonitorTab& tab, const std::string& command, const Result<nlohmann::json>& reply) {
  Glib::RefPtr<Gtk::Widget> held = tab.alive.get();
  // A reply can keep the MonitorTab alive after its widgets are gone, so the view is checked
  // before `area` is used; a late reply is dropped.
  if (!held) return;
  // A failed request shows its error message where the output would be, so the command still gets
  // an entry in the transcript.
  const std::string output = reply.ok() ? monitor_reply_output(reply.value()) : reply.error().message;
  tab.transcript += monitor_exchange(command, output);
  // The opening hint is dimmed and is not part of the transcript, so the first exchange replaces
  // it and needs the normal style.
  tab.area.view->remove_css_class("dim-label");
  set_text_scroll_to_end(*tab.area.view, *tab.area.scrolled, tab.transcript);
}

void send_monitor_command(const std::shared_ptr<MonitorTab>& tab) {
  const std::string command(trim_white_space(std::string(tab->entry->get_text())));
  std::optional<EngineClient> client = tab->model->engine();
  // Checked before the history and entry are touched: without an engine the typed command stays in
  // the entry to be sent later. Input of only white space is ignored.
  if (!client || command.empty()) return;
  tab->history.record(command);
  tab->entry->set_text("");
  run_on_worker(
      [client = std::move(*client), path = vm_sub_path(tab->vm_id, "monitor"), command] {
        return send_monitor_command_call(client, path, command);
      },
      [tab, command](Result<nlohmann::json> reply) { show_monitor_output(*tab, command, reply); });
}

// Returning true consumes the key. Up is consumed even when there is no older command, so the
// cursor never jumps; other keys go on to the entry.
bool recall_monitor_history(MonitorTab& tab, guint keyval) {
  if (keyval != GDK_KEY_Up) return false;
  if (std::optional<std::string> older = tab.history.older()) {
    tab.entry->set_text(*older);
    // -1 puts the cursor after the last character, ready for editing the recalled command.
    tab.entry->set_position(-1);
  }
  return true;
}

Gtk::Widget* monitor_explanation() {
  Gtk::Label* text = dim_label(
      "Start the virtual machine to use the monitor. It's QEMU's own command line, for things Corrivan "
      "doesn't show (info status, info block, sendkey ctrl-alt-delete).");
  return scrolled_clamp(*text);
}

}  // namespace

Gtk::Widget* build_monitor_section(const AppModelPtr& model, const VmSummary& vm) {
  // Decided once, at build time: nothing here follows later state changes, so the page has to
  // build the tab again to swap the explanation for the console.
  if (!vm.state.is_live() || vm.state == MachineState::Starting) return monitor_explanation();

  Gtk::Box* root = text_tab_column();

  ReadonlyText area = readonly_text_view();
  set_accessible_label(*area.view, "Monitor output");
  area.view->get_buffer()->set_text("Type a command below, for example: info status");
  area.view->add_css_class("dim-label");
  root->append(*area.scrolled);

  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_placeholder_text("Monitor command");
  entry->add_css_class("monospace");
  set_accessible_label(*entry, "Monitor command");
  root->append(*entry);

  auto tab = std::make_shared<MonitorTab>(MonitorTab{model, vm.id, {}, {}, area, WeakWidget(*area.view), entry});
  // The entry's handlers keep the tab; the entry is inside the tab, so the tab
  // lives exactly as long as its widgets (and any reply still on its way).
  entry->signal_activate().connect([tab] { send_monitor_command(tab); });
  auto keys = Gtk::EventControllerKey::create();
  // Before the entry's text field, whose own bindings take Up as a cursor move.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  // A plain pointer is enough because the activate handler on the same entry already owns the tab,
  // and this controller belongs to that entry. Removing that handler would leave this pointer
  // dangling.
  MonitorTab* raw = tab.get();
  keys->signal_key_pressed().connect(
      [raw](guint keyval, guint, Gdk::ModifierType) { return recall_monitor_history(*raw, keyval); }, false);
  entry->add_controller(keys);
  return root;
}

}  // namespace cv
