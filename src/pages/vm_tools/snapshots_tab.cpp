/*
 * Builds a scrolled column with a "Take snapshot" button over a box whose content is replaced on
 * each load: first a spinner, then an error text, a text for an empty list, or one row per
 * snapshot. Taking, reverting and deleting each go through a dialog and a worker call that starts
 * a job; after_snapshot_job then follows the job and loads the list again. The closures carry the
 * machine's id and a weak handle to the box, so a list that arrives after the box has gone is
 * dropped. The busy flag comes from the machine's state when the section is built, and decides
 * which buttons can be pressed.
 */
#include "pages/vm_tools/snapshots_tab.hpp"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/markup.hpp"
#include "format/text_transforms.hpp"
#include "pages/vm_tools/disk_operations.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/snapshot_rows.hpp"
#include "shell/job_follower.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/form_dialog.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

// Row buttons live inside the list box: they hold it weakly.
using ListRef = WeakWidget;

// Declared ahead because the calls form a circle: the rows made from this load start jobs, and
// after_snapshot_job loads the list again.
void load_snapshot_list(const PageContext& context, const std::string& id, bool busy, const ListRef& list);

// The strong reference goes into `held`, which the caller keeps for as long as it uses the raw
// pointer; otherwise the box could be destroyed midway. The result is null when the widget has
// gone or isn't a Gtk::Box.
Gtk::Box* living_box(const ListRef& list, Glib::RefPtr<Gtk::Widget>& held) {
  held = list.get();
  return dynamic_cast<Gtk::Box*>(held.get());
}

// Gets the reply to the start call, not the job's outcome: an error here means there is no job to
// follow, so the list is left as it stands.
void after_snapshot_job(const PageContext& context, const std::string& id, const ListRef& list, Result<Job> reply) {
  if (!reply.ok()) {
    show_error_dialog(context.shell->window(), "Corrivan couldn't do that", reply.error().message);
    return;
  }
  // Whatever the outcome, the disks may have changed: the list is read again.
  // The engine runs these jobs only on a stopped machine, so nothing is busy then.
  // The completion holds the model weakly: the follower ends with it.
  follow_job(context.model, reply.value(), nullptr,
             [model = std::weak_ptr<AppModel>(context.model), shell = context.shell, id, list](const Job&) {
               // The context is put together again from the locked model. Once the model has gone
               // there is nothing to load with, and the job's end is ignored.
               if (AppModelPtr held = model.lock()) load_snapshot_list(PageContext{held, shell}, id, false, list);
             });
}

// The strings come by value and are moved on, so the worker's closure owns its client, path and
// tag and refers to nothing of the caller's. With no engine it returns without a message.
void take_snapshot(const PageContext& context, std::string path, std::string tag, std::string id, ListRef list) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client), path = std::move(path), tag = std::move(tag)] {
                  return start_snapshot_call(client, path, tag);
                },
                [context, id = std::move(id), list = std::move(list)](Result<Job> reply) {
                  after_snapshot_job(context, id, list, std::move(reply));
                });
}

// `path` names a single snapshot here, while take_snapshot gets the path of the machine's whole
// list. `revert` picks the call, false meaning delete; both answer with a job, so both end in
// after_snapshot_job.
void change_snapshot(const PageContext& context, std::string path, bool revert, std::string id, ListRef list) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client), path = std::move(path), revert] {
                  return revert_or_delete_snapshot_call(client, path, revert);
                },
                [context, id = std::move(id), list = std::move(list)](Result<Job> reply) {
                  after_snapshot_job(context, id, list, std::move(reply));
                });
}

// Nothing is sent until the user confirms. The closure keeps the tag as the engine gave it,
// because the path must name that snapshot; the display_text form is for the title alone.
void confirm_snapshot_action(const PageContext& context, const std::string& id, const std::string& tag,
                             const ListRef& list, bool revert) {
  const std::string shown = display_text(tag);
  show_confirm_dialog(
      context.shell->window(), (revert ? "Revert to " : "Delete ") + shown + "?",
      revert ? "The disks go back to how they were at this snapshot. Changes made since then are lost."
             : "The snapshot is removed from the disks. The virtual machine itself doesn't change.",
      revert ? "Revert" : "Delete", [context, id, tag, list, revert] {
        if (!context.model->engine()) return;
        change_snapshot(context, snapshot_path(id, tag), revert, id, list);
      });
}

// Clears the box before anything else, which also takes the spinner away. When two loads overlap,
// the reply that comes last decides what is shown, not the load that began last.
void build_snapshot_rows(const PageContext& context, const std::string& id, bool busy, const ListRef& list,
                         const Result<std::vector<VmSnapshot>>& reply) {
  Glib::RefPtr<Gtk::Widget> held;
  Gtk::Box* box = living_box(list, held);
  if (!box) return;
  remove_all_children(*box);
  if (!reply.ok()) {
    box->append(*dim_label(display_text(reply.error().message)));
    return;
  }
  if (reply.value().empty()) {
    box->append(*dim_label("No snapshots yet."));
    return;
  }
  Gtk::Widget* group = adw::preferences_group_new();
  for (const VmSnapshot& snapshot : snapshots_newest_first(reply.value())) {
    Gtk::ListBoxRow* row = adw::action_row_new();
    // Titles are read as Pango markup, so a tag such as "R&D" has to be escaped or it would not
    // parse.
    adw::row_set_title(*row, escape_markup(display_text(snapshot.tag)));
    const std::string subtitle = snapshot_subtitle(snapshot);
    if (!subtitle.empty()) adw::row_set_subtitle(*row, escape_markup(subtitle));
    // The first pass makes Revert and the second Delete; the same flag later picks the dialog's
    // texts and the engine call.
    for (const bool revert : {true, false}) {
      auto* button = Gtk::make_managed<Gtk::Button>(revert ? "Revert" : "Delete");
      button->set_valign(Gtk::Align::CENTER);
      button->set_sensitive(!busy);
      // Every row has the same two buttons; a screen reader says which snapshot.
      set_accessible_label(*button, (revert ? "Revert to " : "Delete ") + display_text(snapshot.tag));
      // The tag is copied, since the button lives on after the reply it came from.
      button->signal_clicked().connect([context, id, tag = snapshot.tag, list, revert] {
        confirm_snapshot_action(context, id, tag, list, revert);
      });
      adw::row_add_suffix(*row, *button);
    }
    adw::group_add(*group, *row);
  }
  box->append(*group);
}

// Both early returns come before the box is cleared: with no engine the present content stays,
// rather than giving way to a spinner that no reply would replace.
void load_snapshot_list(const PageContext& context, const std::string& id, bool busy, const ListRef& list) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  Glib::RefPtr<Gtk::Widget> held;
  Gtk::Box* box = living_box(list, held);
  if (!box) return;
  remove_all_children(*box);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  spinner->set_halign(Gtk::Align::START);
  spinner->set_margin_top(12);
  box->append(*spinner);
  // The box isn't handed to the completion. It gets the weak handle and looks the box up again, as
  // the tab may close while the call runs.
  run_on_worker([client = std::move(*client), path = snapshots_path(id)] { return fetch_snapshots_call(client, path); },
                [context, id, busy, list](Result<std::vector<VmSnapshot>> reply) {
                  build_snapshot_rows(context, id, busy, list, reply);
                });
}

void show_take_snapshot_dialog(const PageContext& context, const std::string& id, const ListRef& list) {
  GDateTime* now = g_date_time_new_now_local();
  const std::string name = default_snapshot_name(now);
  // The name is made before this, as it is read from `now`. GLib may give null for the time, and
  // g_date_time_unref doesn't accept null.
  if (now) g_date_time_unref(now);

  Gtk::Widget* group = adw::preferences_group_new();
  RowAndControl<Gtk::Entry> entry = entry_row("Name", "", name, "e.g. before-update");
  adw::group_add(*group, *entry.row);
  FormDialog dialog = form_dialog(*context.shell->window(), "Take a snapshot", "Take snapshot", *group);

  Gtk::Entry* field = entry.control;
  Gtk::Button* take = dialog.action;
  Gtk::Window* window = dialog.window;
  field->signal_changed().connect(
      [field, take] { take->set_sensitive(!trim_white_space(std::string(field->get_text())).empty()); });
  take->signal_clicked().connect([context, field, window, id, list] {
    const std::string tag(trim_white_space(std::string(field->get_text())));
    // Tested again because the button's state is only updated when the text changes. A name of
    // blanks trims to nothing and leaves the dialog open; " before " is sent as "before".
    if (tag.empty()) return;
    if (context.model->engine()) take_snapshot(context, snapshots_path(id), tag, id, list);
    // Closes without waiting for the reply: a failure is shown over the shell's window, not over
    // this one.
    window->close();
  });
  present_form_dialog(dialog, *field);
}

}  // namespace

Gtk::Widget* build_snapshots_section(const PageContext& context, const VmSummary& vm) {
  // Fixed for the life of this section: it chooses the intro text and disables the buttons, but
  // the list is loaded either way.
  const bool busy = !disks_are_free(vm.state);
  auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  top->set_margin_bottom(8);
  Gtk::Label* intro = dim_label(busy ? "Snapshots are stored inside the disks, so they can be taken, reverted or "
                                       "deleted only while the virtual machine is stopped."
                                     : "A snapshot saves the disks as they are now, so you can go back to this "
                                       "point later.");
  intro->set_hexpand(true);
  top->append(*intro);
  auto* take = Gtk::make_managed<Gtk::Button>("Take snapshot\u2026");
  take->set_valign(Gtk::Align::CENTER);
  take->set_sensitive(!busy);
  top->append(*take);
  outer->append(*top);

  auto* list_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  outer->append(*list_box);
  ListRef list(*list_box);
  take->signal_clicked().connect([context, id = vm.id, list] { show_take_snapshot_dialog(context, id, list); });

  load_snapshot_list(context, vm.id, busy, list);
  return scrolled_clamp(*outer);
}

}  // namespace cv
