/*
 * Lays out a notice box over one tile per way of copying, each with a button that leads to a
 * dialog and from there to a worker call that starts a job. Cloning opens its dialog at once,
 * while exporting first fetches the formats and the size that its dialog shows. Replies end in the
 * notice box, reached through a weak handle: an error is shown there, and a started job is
 * announced until it ends. The engine is asked for at each request; without one nothing is sent
 * and no notice appears.
 */
#include "pages/vm_tools/transfer_tab.hpp"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/markup.hpp"
#include "format/text_transforms.hpp"
#include "pages/vm_tools/disk_operations.hpp"
#include "pages/vm_tools/transfer_options.hpp"
#include "shell/job_follower.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/form_dialog.hpp"
#include "ui/glyph_icon.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

// The two subtitles of the "Linked clone" row, one for each position of its switch.
constexpr const char* kFullCopy = "Full copy of the disks";
constexpr const char* kLinked = "Shares the original's disks (fast, small; keep the original)";

// The tab's notice box, held weakly: a reply may come after the tab has gone.
void show_outcome(const WeakWidget& notices, NoticeKind kind, const std::string& title, const std::string& body) {
  // `held` keeps the box alive while the notice is put in. If the tab has gone, the cast gives
  // null and the outcome is dropped.
  Glib::RefPtr<Gtk::Widget> held = notices.get();
  if (auto* box = dynamic_cast<Gtk::Box*>(held.get())) set_single_notice(*box, kind, title, body);
}

// Says the job has started, for as long as it runs: once the engine's job updates
// say it has ended the notice goes (unless another took its place), and the Jobs
// list tells the outcome. The tab itself never polls the job.
void show_started(const PageContext& context, const WeakWidget& notices, const Job& job, const std::string& title,
                  const std::string& body) {
  show_outcome(notices, NoticeKind::Info, title, body);
  Glib::RefPtr<Gtk::Widget> held = notices.get();
  // The first child is taken to be the notice just put up. With no box or no child there is
  // nothing to take down later, so the job isn't watched at all.
  Gtk::Widget* shown = held ? held->get_first_child() : nullptr;
  if (!shown) return;
  // The closure reaches the tab only through weak handles, so the watch may outlive it.
  when_job_ends(
      context.model, job,
      [notices, notice = WeakWidget(*shown)](const Job&) {
        Glib::RefPtr<Gtk::Widget> box = notices.get();
        Glib::RefPtr<Gtk::Widget> still = notice.get();
        // GTK's remove expects a child of this very box, so the parent is compared first: if
        // "Exporting" has replaced "Cloning", the end of the clone job leaves the newer notice
        // alone. The cast to a reference would throw on another type, but the handle is made from
        // a Gtk::Box in build_transfer_section.
        if (box && still && still->get_parent() == box.get()) dynamic_cast<Gtk::Box&>(*box).remove(*still);
      },
      std::weak_ptr<const void>(context.model));
}

// Handles the reply to the start request: success means a job exists, not that the copy is
// finished.
void start_clone(const PageContext& context, const WeakWidget& notices, const Result<Job>& reply) {
  if (reply.ok()) {
    show_started(context, notices, reply.value(), "Cloning",
                 "It's in Jobs; the copy appears in Virtual machines when it's done.");
  } else {
    show_outcome(notices, NoticeKind::Error, "Corrivan couldn't clone it", reply.error().message);
  }
}

// The counterpart of start_clone. A failure later, while the job runs, doesn't come through here.
void start_export(const PageContext& context, const WeakWidget& notices, const Result<Job>& reply) {
  if (reply.ok()) {
    show_started(context, notices, reply.value(), "Exporting", "It's in Jobs.");
  } else {
    show_outcome(notices, NoticeKind::Error, "Corrivan couldn't export it", reply.error().message);
  }
}

// The name field starts with the proposal, so "web" is offered as "web (copy)". Both controls are
// read only when Clone is clicked.
void show_clone_dialog(const PageContext& context, const std::string& id, const std::string& name,
                       const WeakWidget& notices) {
  Gtk::Widget* group = adw::preferences_group_new();
  RowAndControl<Gtk::Entry> entry = entry_row("Name", "", clone_name_for(name), "");
  RowAndControl<Gtk::Switch> linked = switch_row("Linked clone", kFullCopy, false);
  adw::group_add(*group, *entry.row);
  adw::group_add(*group, *linked.row);
  Gtk::ListBoxRow* linked_row = linked.row;
  Gtk::Switch* linked_switch = linked.control;
  // This runs on changes only, so the row's first subtitle and the switch's first position, both
  // given to switch_row above, have to agree: kFullCopy with false.
  linked_switch->property_active().signal_changed().connect([linked_row, linked_switch] {
    adw::row_set_subtitle_text(*linked_row, linked_switch->get_active() ? kLinked : kFullCopy);
  });

  FormDialog dialog = form_dialog(*context.shell->window(), "Clone this virtual machine", "Clone", *group);
  Gtk::Entry* field = entry.control;
  Gtk::Window* window = dialog.window;
  dialog.action->signal_clicked().connect([context, id, field, linked_switch, notices, window] {
    std::string clone_name(trim_white_space(std::string(field->get_text())));
    // A name of blanks only trims to nothing: no request goes out and the dialog stays open.
    if (clone_name.empty()) return;
    std::optional<EngineClient> client = context.model->engine();
    if (client) {
      // The switch is read here, while the closure is made, so the worker gets a plain bool and
      // never touches a widget.
      run_on_worker([client = std::move(*client), path = vm_sub_path(id, "clone"), clone_name,
                     link = linked_switch->get_active()] { return start_clone_call(client, path, clone_name, link); },
                    [context, notices](Result<Job> reply) { start_clone(context, notices, reply); });
    }
    // Closes whether or not a request went out. The reply is told in the tab's notice box, which
    // doesn't need this window.
    window->close();
  });
  present_form_dialog(dialog, *field);
}

// Once a folder is chosen the focus moves to Export, so Enter goes on from there.
void choose_export_folder(Gtk::Window& parent, const std::shared_ptr<std::string>& folder, Gtk::ListBoxRow& row,
                          const WeakWidget& next) {
  auto chooser = Gtk::FileChooserNative::create("Choose a folder", parent,
                                                Gtk::FileChooser::Action::SELECT_FOLDER, "Choose");
  chooser->set_modal(true);
  Gtk::ListBoxRow* target = &row;
  // The handler sets two things that must stay in step: the shared string, which Export sends, and
  // the subtitle, which the user sees. Only the subtitle is escaped, as it is read as markup; a
  // folder called "R&D" is sent just so. The button is held weakly because the dialog may have
  // closed by then.
  file_chooser_to_path(chooser, row, [folder, target, next](const std::string& path) {
    *folder = path;
    adw::row_set_subtitle(*target, escape_markup(path));
    if (Glib::RefPtr<Gtk::Widget> button = next.get()) button->grab_focus();
  });
  chooser->show();
}

// Runs when the transfer reply is in. On an error no dialog opens, and the tab's notice box says
// why.
void show_export_dialog(const PageContext& context, const std::string& id, const WeakWidget& notices,
                        const Result<nlohmann::json>& reply) {
  if (!reply.ok()) {
    show_outcome(notices, NoticeKind::Error, "Corrivan couldn't export it", reply.error().message);
    return;
  }
  const std::vector<FormatChoice> choices = format_choices(reply.value());
  // Empty means that no folder has been chosen yet. It is shared because both button handlers
  // outlive this function: Choose writes it and Export reads it.
  auto folder = std::make_shared<std::string>();

  Gtk::Widget* group = adw::preferences_group_new();
  Gtk::ListBoxRow* folder_row = action_row("Folder", "Choose a folder");
  auto* choose = Gtk::make_managed<Gtk::Button>("Choose\u2026");
  set_accessible_label(*choose, "Choose a folder");
  choose->set_valign(Gtk::Align::CENTER);
  adw::row_add_suffix(*folder_row, *choose);
  adw::group_add(*group, *folder_row);
  ComboOptions options;
  // Added in the order of `choices`, so that the position selected in the combo can serve as an
  // index into that list.
  for (const auto& c : choices) options.emplace_back(c.value, c.label);
  // The first format is preselected. With no formats the dialog still opens, and export_body then
  // sends "" as the format.
  Gtk::ListBoxRow* format_row =
      combo_row("Disk format", "", options, choices.empty() ? std::string() : choices.front().value);
  // The formats' descriptions are long: shown under the title, whole, rather than
  // beside it, where the title wrapped and the description was cut off.
  g_object_set(format_row->gobj(), "use-subtitle", TRUE, nullptr);
  adw::group_add(*group, *format_row);
  RowAndControl<Gtk::Switch> compress = switch_row("Compress", "qcow2 only", false);
  adw::group_add(*group, *compress.row);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  body->append(*group);
  Gtk::Label* size = dim_label(export_size_text(reply.value()));
  size->set_margin_top(12);
  body->append(*size);

  FormDialog dialog = form_dialog(*context.shell->window(), "Export this virtual machine", "Export", *body);
  choose->signal_clicked().connect([context, folder, folder_row, next = WeakWidget(*dialog.action)] {
    choose_export_folder(*context.shell->window(), folder, *folder_row, next);
  });
  Gtk::Window* window = dialog.window;
  Gtk::Switch* compress_switch = compress.control;
  // `choices` is copied into the handler, since the selected position is turned into a format id
  // only at the click, when the reply is no longer at hand.
  dialog.action->signal_clicked().connect([context, id, choices, folder, format_row, compress_switch, notices, window] {
    // Without a folder the click does nothing and the dialog stays open, so one can still be
    // chosen.
    if (folder->empty()) return;
    std::optional<EngineClient> client = context.model->engine();
    if (client) {
      // Built before the worker starts, because it reads widgets. With the ids "raw" and "qcow2"
      // and position 1 selected, the format sent is "qcow2".
      nlohmann::json body =
          export_body(*folder, choices, adw::combo_row_selected(*format_row), compress_switch->get_active());
      run_on_worker([client = std::move(*client), path = vm_sub_path(id, "export"), body = std::move(body)] {
                      return start_export_call(client, path, body);
                    },
                    [context, notices](Result<Job> reply) { start_export(context, notices, reply); });
    }
    window->close();
  });
  // The focus starts on Choose, the one answer with no preset: a format is already selected and
  // compression is off.
  present_form_dialog(dialog, *choose);
}

// The dialog needs the engine's formats and disk size, so it is opened from the reply and not from
// the click.
void fetch_export_options(const PageContext& context, const std::string& id, const WeakWidget& notices) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client), path = vm_sub_path(id, "transfer")] { return get_json_call(client, path); },
                [context, id, notices](Result<nlohmann::json> reply) {
                  show_export_dialog(context, id, notices, reply);
                });
}

// Plain pointers to string literals, which lets the table be constexpr. `key` names the tile in
// the grid and also picks its click handler.
struct TransferTile {
  const char* key;
  const char* icon;
  const char* heading;
  const char* description;
  const char* button;
};
// The tiles appear in this order. Any key other than "clone" gets the export handler in
// build_transfer_section, so a further entry needs a branch of its own there.
constexpr TransferTile kTiles[] = {
    {"clone", "edit-copy-symbolic", "Clone",
     "Another virtual machine in your library, with its own disks and network address.",
     "Clone\u2026"},
    {"export", "document-send-symbolic", "Export",
     "Its disks and settings in a folder you choose, which Corrivan can import here or on another computer.",
     "Export\u2026"},
};

}  // namespace

// `vm` is read only while building: the handlers copy the id and name, so they don't depend on it
// later. `enabled` is likewise fixed here and doesn't follow the machine's state.
Gtk::Widget* build_transfer_section(const PageContext& context, const VmSummary& vm) {
  const bool enabled = disks_are_free(vm.state);
  auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* notice_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // Added first, so notices appear above the tiles. It stays empty until there is something to
  // tell.
  outer->append(*notice_box);
  const WeakWidget notices(*notice_box);

  TileGrid grid = tile_grid(300);
  set_accessible_label(*grid.flow_box, "Ways to copy");
  for (const TransferTile& t : kTiles) {
    Gtk::Box* tile = styled_box();
    tile->set_spacing(6);
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    head->append(*glyph_icon(t.icon));
    head->append(*heading_label(t.heading));
    tile->append(*head);
    Gtk::Label* description = dim_label(t.description);
    // The description takes the tile's spare height, which pushes the button to the bottom edge
    // however short the text is.
    description->set_vexpand(true);
    description->set_valign(Gtk::Align::START);
    tile->append(*description);
    auto* button = Gtk::make_managed<Gtk::Button>(t.button);
    button->set_halign(Gtk::Align::START);
    button->set_margin_top(8);
    button->set_sensitive(enabled);
    // The string_view makes this compare characters; == on two const char pointers would compare
    // addresses.
    if (std::string_view(t.key) == "clone") {
      button->signal_clicked().connect(
          [context, id = vm.id, name = vm.name, notices] { show_clone_dialog(context, id, name, notices); });
    } else {
      button->signal_clicked().connect([context, id = vm.id, notices] { fetch_export_options(context, id, notices); });
    }
    tile->append(*button);
    // -1 sets no minimum width, leaving that to the grid; 120 is the least height.
    tile->set_size_request(-1, 120);
    set_accessible_label(*tile, t.heading);
    flow_box_append(grid, t.key, *tile);
  }
  outer->append(*grid.flow_box);
  if (!enabled) outer->append(*dim_label("Stop the virtual machine first: its disks are in use while it runs."));
  return scrolled_clamp(*outer);
}

}  // namespace cv
