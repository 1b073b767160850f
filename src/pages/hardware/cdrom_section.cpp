// CD-ROMs: one expander per drive with its disc, label, bus, boot position and
// removal. A disc is inserted or ejected by a request of its own, which works
// while the machine runs and is followed by a reload.
#include <gtkmm/button.h>
#include <gtkmm/entry.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/hardware/device_cards.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

// Inserts `file` into drive `index`, or ejects its disc when there is none.
void change_cdrom_media(HardwareView& view, std::size_t index, std::optional<std::string> file) {
  // Without an engine the change is refused before it joins the queue. The engine is asked for
  // again when the turn comes, as it may have gone while earlier requests ran.
  if (refuse_without_engine(view, kRequestFailed)) return;
  queue_request(view, [index, file](const HardwareViewPtr& v, RequestQueue::Done done) {
    // The guard holds the duty to end this turn, so the early returns below need no call of their
    // own. An empty file and no file compare equal, so ejecting an already empty drive sends
    // nothing.
    FinishGuard guard(std::move(done));
    // Compared with what is stored once the requests before it are done.
    if (file.value_or("") == text_at(v->config, {"cdroms", index, "file"})) return;
    std::optional<EngineClient> client = turn_client(*v, kRequestFailed);
    if (!client) return;
    run_on_worker(
        [client = std::move(*client), id = v->vm_id, index, file]() mutable {
          return change_cdrom_media_call(std::move(client), std::move(id), index, file);
        },
        [v, file, finish = guard.release()](Result<Json> result) {
          // A failure is always reported, a success only while the machine runs.
          if (!result.ok()) {
            show_view_notice(*v, NoticeKind::Error, kRequestFailed, result.error().message, true);
          } else if (v->running) {
            if (file) {
              show_view_notice(*v, NoticeKind::Info, "Disc inserted", file_name_of(*file), false);
            } else {
              show_view_notice(*v, NoticeKind::Info, "Disc ejected", "", false);
            }
          }
          // The reload follows a failure too, so the page shows what is really stored. It is also
          // handed the callback that ends the turn, which the guard gave up with release().
          reload_in_turn(v, finish);
        });
  });
}

// Handlers and paths below keep the drive's index, not the drive itself, so these rows are valid
// only for the list they were built from: once drive 0 is removed, index 1 names what was drive 2.
Gtk::ListBoxRow* drive_expander(HardwareView& view, const Json& drive, std::size_t i) {
  const std::string file = text_at(drive, {"file"});
  Gtk::ListBoxRow* expander =
      item_expander_row(view, "cd" + std::to_string(i), drive_title(drive, i), file.empty() ? "Empty drive" : file,
                        "media-optical-symbolic", boot_order_box(view, drive, "cdroms", i), true);

  // The disc can be changed while the machine runs, so this row stays enabled then, unlike the bus
  // and removal controls. A callback without a path means eject.
  FileField disc = file_field(view, "Disc", view.running ? "Changes now, while it runs." : "The ISO image in the drive.",
                              file, "Empty drive", {"iso", "img"},
                              [i](HardwareView& v, std::optional<std::string> path) {
                                change_cdrom_media(v, i, std::move(path));
                              });
  auto* eject = Gtk::make_managed<Gtk::Button>("Eject");
  eject->set_valign(Gtk::Align::CENTER);
  eject->set_sensitive(!file.empty());
  eject->signal_clicked().connect([i, weak = view.self_ref] {
    // A view can still be alive after it was detached, so both are checked before acting.
    if (auto v = weak.lock(); v && v->attached) change_cdrom_media(*v, i, std::nullopt);
  });
  adw::row_add_suffix(*disc.row, *eject);
  adw::expander_row_add_row(*expander, *disc.row);

  // Text for people counts from 1 while paths count from 0: the first drive is "CD-ROM 1" here and
  // index 0 in the write below.
  auto label = entry_row("Label", "A name for the drive, such as Installer or Drivers.", text_at(drive, {"label"}),
                         "CD-ROM " + std::to_string(i + 1));
  name_control(*label.control, "Label");
  connect_entry_commit(*label.control, view.self_ref, [i](HardwareView& v, const std::string& text) {
    save_config(v, ConfigEdit::write({"cdroms", i, "label"}, text), false, std::nullopt);
  });
  adw::expander_row_add_row(*expander, *label.row);

  Gtk::ListBoxRow* bus = choice_field(view, "Connected as", "SATA works with every guest.", kCdromBusChoices,
                                      text_at(drive, {"bus"}), choice_write({"cdroms", i, "bus"}, false));
  // The bus, like the removal below, can be changed only while the machine is stopped.
  bus->set_sensitive(!view.running);
  adw::expander_row_add_row(*expander, *bus);

  Gtk::ListBoxRow* removal =
      action_row("Remove this drive", "Takes the drive out of the virtual machine; the disc image isn't touched.");
  auto* remove = Gtk::make_managed<Gtk::Button>("Remove drive");
  remove->set_valign(Gtk::Align::CENTER);
  remove->set_sensitive(!view.running);
  remove->signal_clicked().connect([i, weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached)
      save_config(*v, ConfigEdit::remove({"cdroms"}, i), true, "cdroms");
  });
  adw::row_add_suffix(*removal, *remove);
  adw::expander_row_add_row(*expander, *removal);
  return expander;
}

}  // namespace

// Appends an empty drive on SATA with no boot position. The file and boot position are stored as
// null, the label as empty text.
void add_cdrom_drive(HardwareView& view) {
  Json drive = Json::object();
  drive.emplace("boot_index", nullptr);
  drive.emplace("bus", "sata");
  drive.emplace("file", nullptr);
  drive.emplace("label", "");
  SaveHooks hooks;
  // Has to match the "cd" that drive_expander puts before the index in its row names, such as
  // "cd0".
  hooks.reveal_prefix = "cd";
  save_config(view, ConfigEdit::push("cdroms", std::move(drive)), true, std::nullopt, std::move(hooks));
}

void build_cdrom_section(HardwareView& view) {
  Gtk::Button* add = header_add_button("Add drive", [weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached) add_cdrom_drive(*v);
  });
  Gtk::Widget* group = add_section(view, "cdroms", "CD-ROMs", "", add);
  const Json* drives = find_path(view.shown, {"cdroms"});
  // A missing member, one that isn't an array and an empty array all end in the same placeholder
  // row.
  if (!drives || !drives->is_array() || drives->empty()) {
    adw::group_add(*group, *action_row("No CD-ROM drives", ""));
    return;
  }
  // One drive a step: a long list is laid out over several frames.
  for (std::size_t i = 0; i < drives->size(); ++i)
    later_step(view, [group, drive = drives->at(i), i](HardwareView& v) {
      // The step owns a copy of the drive made when it was queued, because view.shown may have
      // been replaced by the time it runs.
      adw::group_add(*group, *drive_expander(v, drive, i));
    });
}

}  // namespace cv
