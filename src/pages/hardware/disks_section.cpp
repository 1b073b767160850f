// Disks: one expander per disk with its file, format, bus, cache, flags, boot
// position, size and removal, and the form that creates a new disk. Creating
// and resizing are requests of their own, each followed by a reload.
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_integer.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/glyph_icon.hpp"
#include "ui/labels.hpp"
#include "ui/rows.hpp"
#include "ui/tooltip.hpp"

namespace cv {

namespace {

// Only the file chooser's filter uses these. A path typed into the entry isn't compared with them,
// and the chooser also offers every file.
const std::vector<std::string> kDiskExtensions = {"qcow2", "img", "raw", "vhdx", "vmdk", "vdi"};

// Searches depth first, starting with the root itself and taking children in their order, so the
// topmost spin button wins. Gives null when there is none. show_add_disk_form uses it to reach the
// Size field, the only spin button in that form.
Gtk::SpinButton* first_spin_button(Gtk::Widget& root) {
  if (auto* spin = dynamic_cast<Gtk::SpinButton*>(&root)) return spin;
  for (Gtk::Widget* child = root.get_first_child(); child; child = child->get_next_sibling())
    if (Gtk::SpinButton* found = first_spin_button(*child)) return found;
  return nullptr;
}

// A whole number of GiB from 1 to 65536, in steps of one. GTK holds typed and set values to that
// range, so the callers don't check the size again.
Gtk::SpinButton* size_spin(double value) {
  auto* spin = Glib::wrap(GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(1, 65536, 1)));
  spin->set_digits(0);
  spin->set_value(value);
  spin->set_valign(Gtk::Align::CENTER);
  return spin;
}

// Waits its turn in the view's request queue, runs the call on a worker and then reloads. `index`
// is the disk's zero-based position in the stored list, fixed when the row was built.
void resize_disk(HardwareView& view, std::size_t index, std::int64_t size_gib) {
  // Checked here so that the click is answered at once, and again by turn_client when the turn
  // comes, because the engine may have gone while the request waited.
  if (refuse_without_engine(view, kRequestFailed)) return;
  queue_request(view, [index, size_gib](const HardwareViewPtr& v, RequestQueue::Done done) {
    // The guard holds `done` through the early return below. Once the worker is started, release()
    // hands it to the result callback, which passes it on to the reload.
    FinishGuard guard(std::move(done));
    std::optional<EngineClient> client = turn_client(*v, kRequestFailed);
    if (!client) return;
    run_on_worker(
        [client = std::move(*client), id = v->vm_id, index, size_gib]() mutable {
          // The lambda is mutable so that it can move its client and id into the call; it can
          // therefore run only once.
          return resize_disk_call(std::move(client), std::move(id), index, size_gib);
        },
        [v, index, size_gib, finish = guard.release()](Result<Json> result) {
          if (!result.ok()) {
            show_view_notice(*v, NoticeKind::Error, kRequestFailed, result.error().message, true);
          } else {
            // Index 0 reads "Disk 1", the same numbering as the expander titles.
            show_view_notice(*v, NoticeKind::Info,
                             "Disk " + std::to_string(index + 1) + " is being resized to " +
                                 std::to_string(size_gib) + " GiB",
                             "Extend the partition and file system inside the guest to use the new space.", false);
          }
          // Reloads after a failure too, so the section shows what is stored whichever way the
          // request went. `finish` goes along, which keeps the reload inside this request's turn.
          reload_in_turn(v, finish);
        });
  });
}

// Follows the same path as resize_disk: check the engine, queue, call on a worker, report, reload.
// The strings come by value because they outlive the form that supplied them.
void create_disk(HardwareView& view, std::int64_t size_gib, std::string format, std::string bus) {
  // item_expander_row reads this map, so the form comes up closed the next time it is built.
  view.expanded["add-disk"] = false;
  const std::string bus_label = choice_label(kDiskBusChoices, bus);
  // Taken at the click, so the notice speaks of the machine as it was when the disk was asked for.
  const bool running = view.running;
  if (refuse_without_engine(view, kRequestFailed)) return;
  // With two disks stored when the turn comes, the key to reveal is "disk2": the one disk_expander
  // gives to index 2, whose title is "Disk 3".
  queue_request(view, [size_gib, format, bus, bus_label, running](const HardwareViewPtr& v, RequestQueue::Done done) {
    FinishGuard guard(std::move(done));
    // The position the new disk takes, counted when the changes before it are stored.
    v->pending_reveal = "disk" + std::to_string(array_size_at(v->config, {"disks"}));
    std::optional<EngineClient> client = turn_client(*v, kRequestFailed);
    if (!client) return;
    run_on_worker(
        [client = std::move(*client), id = v->vm_id, size_gib, format, bus]() mutable {
          return add_disk_call(std::move(client), std::move(id), size_gib, std::move(format), std::move(bus));
        },
        [v, size_gib, bus_label, running, finish = guard.release()](Result<Json> result) {
          if (!result.ok()) {
            show_view_notice(*v, NoticeKind::Error, kRequestFailed, result.error().message, true);
          } else {
            // The restart remark is added only for a machine that was running. A 32 GiB disk gives
            // "32 GiB on", the bus label, the remark if any, and a full stop.
            show_view_notice(*v, NoticeKind::Info, "Disk added",
                             std::to_string(size_gib) + " GiB on " + bus_label +
                                 (running ? "; the guest sees it after a restart" : "") + ".",
                             false);
          }
          reload_in_turn(v, finish);
        });
  });
}

// Asks first and removes by `index`; `name` only fills the text. The dialog is created with new
// and belongs to no container, so the response handler has to delete it.
void confirm_remove_disk(HardwareView& view, std::size_t index, const std::string& name) {
  auto* dialog = new Gtk::MessageDialog(*view.context.shell->window(), "Remove disk " + std::to_string(index + 1) + "?",
                                        false, Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
  dialog->set_secondary_text(name + " is removed from this virtual machine. The file itself is not deleted.");
  dialog->add_button("Cancel", Gtk::ResponseType::CANCEL);
  Gtk::Widget* remove = dialog->add_button("Remove", Gtk::ResponseType::ACCEPT);
  remove->add_css_class("destructive-action");
  dialog->set_default_response(Gtk::ResponseType::ACCEPT);
  dialog->signal_response().connect([dialog, index, weak = view.self_ref](int response) {
    // Any other response, such as Cancel or closing the dialog, changes nothing and goes on to the
    // clean-up below.
    if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
      // The view may have closed while the dialog was open. The save rebuilds the section, because
      // removing a disk moves the later ones down: without index 0, the former "Disk 2" is at
      // index 0, and the rows hold their old positions until they are built again.
      if (auto v = weak.lock(); v && v->attached)
        save_config(*v, ConfigEdit::remove({"disks"}, index), true, "disks");
    }
    dialog->hide();
    // The dialog is still emitting its response signal here, so deleting it now would pull it from
    // under its own handler. The idle callback runs once the emission is over.
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
  });
  dialog->show();
}

// QEMU's IDE disks must be writable: on SATA / IDE the switch is offered only
// to turn it off.
Gtk::ListBoxRow* read_only_field(HardwareView& view, const Json& disk, std::size_t i) {
  const bool on = flag_at(disk, {"readonly"});
  // The stored bus value is "sata" for what the texts call SATA / IDE.
  const bool ide = text_at(disk, {"bus"}) == "sata";
  // Three cases: another bus gets the plain explanation, "sata" with the flag set says how to get
  // the disk to start, and "sata" without it says why the switch is greyed out.
  const char* subtitle = !ide ? "The guest can read the disk but not change it."
                         : on ? "QEMU doesn't start a read-only SATA / IDE disk: turn this off, or connect it as "
                                "VirtIO or SCSI."
                              : "A SATA / IDE disk can't be read-only; connect it as VirtIO or SCSI for that.";
  Gtk::ListBoxRow* row = switch_field(view, "Read-only", subtitle, {"disks", i, "readonly"});
  if (ide && !on) row->set_sensitive(false);
  return row;
}

// The expander at once, its rows each a step of their own: ten disks' rows are laid
// out over several frames, a few a frame.
Gtk::ListBoxRow* disk_expander(HardwareView& view, const Json& disk, std::size_t i) {
  const std::string file = text_at(disk, {"file"});
  // The key counts from zero and the title from one: index 0 is "disk0" and "Disk 1". Cards and
  // pending reveals find the row by this key, so its form must stay the same in all of them.
  const std::string key = "disk" + std::to_string(i);
  Gtk::ListBoxRow* expander =
      item_expander_row(view, key, "Disk " + std::to_string(i + 1), file.empty() ? "Choose a file for this disk." : file,
                        "drive-harddisk-symbolic", boot_order_box(view, disk, "disks", i), true);

  // The rows are built after this function has returned, so each lambda copies the values it
  // needs. `disk` is only a reference into the step that called here.
  later_row(view, *expander, [file, i](HardwareView& v) {
    FileTarget save_disk_file = [i](HardwareView& v, std::optional<std::string> path) {
      // Never null: an empty file is the empty text.
      save_config(v, ConfigEdit::write({"disks", i, "file"}, path.value_or("")), false, std::nullopt);
    };
    return file_field(v, "File", "The disk image on this computer.", file, "Disk image", kDiskExtensions,
                      save_disk_file)
        .row;
  });
  // The `true` stores null rather than an empty text when the chosen value is empty.
  later_row(view, *expander, [format = text_at(disk, {"format"}), i](HardwareView& v) {
    return choice_field(v, "Format", "Auto lets QEMU work it out from the file.", kDiskFormatChoices, format,
                        choice_write({"disks", i, "format"}, true));
  });
  // Rebuilt after a save, so that Read-only follows the bus.
  later_row(view, *expander, [bus = text_at(disk, {"bus"}), i](HardwareView& v) {
    // `false, true`: an empty value stays a text, and the section is rebuilt.
    return choice_field(v, "Connected as",
                        "VirtIO is fastest; Windows needs its VirtIO drivers to see it. SATA works everywhere.",
                        kDiskBusChoices, bus, choice_write({"disks", i, "bus"}, false, true));
  });
  // Rebuilt after a save as well, since the subtitle turns into a warning when the cache is
  // "unsafe".
  later_row(view, *expander, [cache = text_at(disk, {"cache"}), i](HardwareView& v) {
    return choice_field(v, "Cache",
                        cache == "unsafe" ? "Unsafe ignores flushes: fast, but a crash of this computer can "
                                            "corrupt the disk."
                                          : "How writes reach the file. Default suits most guests.",
                        kDiskCacheChoices, cache, choice_write({"disks", i, "cache"}, true, true));
  });
  later_row(view, *expander, [i](HardwareView& v) {
    return switch_field(v, "Free space the guest deletes",
                        "Passes the guest's TRIM to the file, so it shrinks as files are deleted (discard).",
                        {"disks", i, "discard"});
  });
  // Copies the whole disk because read_only_field looks at both its flag and its bus.
  later_row(view, *expander, [disk, i](HardwareView& v) { return read_only_field(v, disk, i); });

  // Resizing isn't a configuration edit: nothing is sent until the button is pressed, and then
  // through resize_disk. The size starts at 64, not at the disk's present size.
  later_row(view, *expander, [i](HardwareView& v) {
    Gtk::ListBoxRow* size = action_row("Size", v.running ? "Stop the virtual machine to resize its disks."
                                                         : "New size in GiB. Disks only grow; afterwards, extend the "
                                                           "partition inside the guest.");
    Gtk::SpinButton* spin = size_spin(64);
    name_control(*spin, "New size in GiB");
    auto* larger = Gtk::make_managed<Gtk::Button>("Make larger");
    larger->set_valign(Gtk::Align::CENTER);
    // The raw `spin` pointer holds because both controls sit in the same row and go away together.
    larger->signal_clicked().connect([spin, i, weak = v.self_ref] {
      if (auto held = weak.lock(); held && held->attached) resize_disk(*held, i, saturating_integer(spin->get_value()));
    });
    // Decided when the row is built; a machine that starts or stops later needs the row built
    // again for this to change.
    spin->set_sensitive(!v.running);
    larger->set_sensitive(!v.running);
    adw::row_add_suffix(*size, *spin);
    adw::row_add_suffix(*size, *larger);
    return size;
  });

  later_row(view, *expander, [i, name = file_name_of(file)](HardwareView& v) {
    Gtk::ListBoxRow* removal = action_row("Remove this disk", "Detaches it; the file stays where it is.");
    auto* remove = Gtk::make_managed<Gtk::Button>("Remove…");
    remove->set_valign(Gtk::Align::CENTER);
    remove->signal_clicked().connect([i, name, weak = v.self_ref] {
      if (auto held = weak.lock(); held && held->attached) confirm_remove_disk(*held, i, name);
    });
    adw::row_add_suffix(*removal, *remove);
    return removal;
  });
  return expander;
}

// Its rows are added at once, unlike a disk's: show_add_disk_form has the form built and looks for
// its spin button straight away, which rows left for a later step would not satisfy. Nothing is
// stored while the form is filled in; the button reads all three controls.
Gtk::ListBoxRow* add_disk_expander(HardwareView& view) {
  Gtk::ListBoxRow* expander =
      item_expander_row(view, "add-disk", "Add a disk",
                        "A new, empty disk file in the virtual machine's folder, attached at once.", "list-add-symbolic",
                        nullptr, false);
  Gtk::ListBoxRow* size = action_row("Size", "In GiB.");
  Gtk::SpinButton* spin = size_spin(32);
  name_control(*spin, "Size in GiB");
  adw::row_add_suffix(*size, *spin);
  adw::expander_row_add_row(*expander, *size);
  Gtk::ListBoxRow* format = combo_row("Format", "", kNewDiskFormatChoices, "qcow2");
  adw::expander_row_add_row(*expander, *format);
  Gtk::ListBoxRow* bus = combo_row("Connected as", "", kDiskBusChoices, "virtio");
  adw::expander_row_add_row(*expander, *bus);
  Gtk::ListBoxRow* action = action_row("", "");
  auto* create = Gtk::make_managed<Gtk::Button>("Create disk");
  create->add_css_class("suggested-action");
  create->set_valign(Gtk::Align::CENTER);
  create->signal_clicked().connect([spin, format, bus, weak = view.self_ref] {
    auto v = weak.lock();
    if (!v || !v->attached) return;
    // Turns the selected position back into the stored value. With nothing selected the position
    // lies past the end, and the result is an empty text.
    auto chosen = [](Gtk::ListBoxRow& row, const ChoiceOptions& options) {
      const unsigned position = adw::combo_row_selected(row);
      return position < options.size() ? options[position].first : std::string();
    };
    create_disk(*v, saturating_integer(spin->get_value()), chosen(*format, kNewDiskFormatChoices),
                chosen(*bus, kDiskBusChoices));
  });
  adw::row_add_suffix(*action, *create);
  adw::expander_row_add_row(*expander, *action);
  return expander;
}

}  // namespace

// An expander whose open state outlives its widgets: view.expanded keeps it by key, and a key not
// seen before gets `expanded_by_default`. `header` may be null; otherwise it is placed in the
// expander's own line.
Gtk::ListBoxRow* item_expander_row(HardwareView& view, const std::string& key, const std::string& title,
                                   const std::string& subtitle, const std::string& icon, Gtk::Widget* header,
                                   bool expanded_by_default) {
  Gtk::ListBoxRow* row = adw::expander_row_new();
  adw::expander_row_set_title_text(*row, title);
  adw::expander_row_set_subtitle_text(*row, subtitle);
  adw::expander_row_add_prefix(*row, *glyph_icon(icon));
  if (header) {
    header->set_valign(Gtk::Align::CENTER);
    adw::expander_row_add_action(*row, *header);
  }
  auto remembered = view.expanded.find(key);
  adw::expander_row_set_expanded(*row, remembered == view.expanded.end() ? expanded_by_default : remembered->second);
  // Connected after the initial state is set, so a default isn't recorded as if the user had
  // chosen it.
  row->connect_property_changed("expanded", [row, key, weak = view.self_ref] {
    gboolean expanded = FALSE;
    g_object_get(row->gobj(), "expanded", &expanded, nullptr);
    // Needs only a living view, not an attached one: it just notes the state and sends nothing.
    if (auto v = weak.lock()) v->expanded[key] = expanded != FALSE;
  });
  register_row(view, key, *row);
  return row;
}

// Serves any list whose items have a boot_index: `list` names it and `index` picks the item, so
// "disks" and 1 write to disks, 1, boot_index.
Gtk::Widget* boot_order_box(HardwareView& view, const Json& item, const char* list, std::size_t index) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  Gtk::Label* label = dim_label("Boot order");
  label->add_css_class("caption");
  label->set_wrap(false);
  label->set_valign(Gtk::Align::CENTER);
  box->append(*label);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_width_chars(3);
  entry->set_max_width_chars(3);
  entry->set_input_purpose(Gtk::InputPurpose::DIGITS);
  entry->set_placeholder_text("\u2014");
  set_tooltip(*entry, "Lower numbers start first. Leave it empty to keep it out of the boot order.");
  name_control(*entry, "Boot order (lower starts first; empty: not a boot device)");
  entry->set_valign(Gtk::Align::CENTER);
  // Anything but an integer leaves the entry empty, showing the dash.
  const Json* boot = find_path(item, {"boot_index"});
  if (boot && boot->is_number_integer()) entry->set_text(std::to_string(json_integer(*boot)));
  // Must come after set_text: connect_entry_commit takes the present text as already saved.
  // Connected earlier, it would start from an empty text and save the untouched number when the
  // focus leaves.
  connect_entry_commit(*entry, view.self_ref, [list = std::string(list), index](HardwareView& v, const std::string& text) {
    // No value means the text can't be used: it is refused with a notice and the stored order
    // stays.
    std::optional<Json> value = boot_index_value(text);
    if (!value) {
      refuse_entry(v, "That boot order wasn't saved", "Use a number from 0 to 99, or leave it empty.");
      return;
    }
    save_config(v, ConfigEdit::write({list, index, "boot_index"}, std::move(*value)), false, std::nullopt);
  });
  box->append(*entry);
  return box;
}

// Opens the form from the section's button or the summary's popover, whether or not its row has
// been built yet.
void show_add_disk_form(HardwareView& view) {
  // Set before the row is built, so that a new row starts open.
  view.expanded["add-disk"] = true;
  // The section is built in steps, with this form last, so the row may still be waiting for its
  // turn.
  build_row_now(view, "add-disk");
  // The focus goes into the form first. Left in the "Add device…" popover, it
  // would go back to the summary's tile once the popover has closed, and the
  // view would follow it there. Then the form is scrolled to, which also
  // stops the view from following the focus into a form not laid out yet.
  if (auto it = view.sections.find("add-disk"); it != view.sections.end() && view.attached) {
    // The cast relies on "add-disk" being registered by item_expander_row, which makes a
    // ListBoxRow.
    auto* form = static_cast<Gtk::ListBoxRow*>(it->second.get());
    // A row built earlier doesn't look at the map again, so it is opened here.
    adw::expander_row_set_expanded(*form, true);
    if (Gtk::SpinButton* size = first_spin_button(*form)) size->grab_focus();
  }
  reveal_row(view, "add-disk");
}

// Adds the group at once and queues its contents. The form is queued after the disks so that it
// comes below them, and it is there with no disks too.
void build_disks_section(HardwareView& view) {
  Gtk::Button* add = header_add_button("Add disk", [weak = view.self_ref] {
    if (auto v = weak.lock(); v && v->attached) show_add_disk_form(*v);
  });
  Gtk::Widget* group = add_section(view, "disks", "Disks", "", add);
  // A missing list, a value that isn't an array and an empty array all give the same "No disks"
  // row.
  const Json* disks = find_path(view.shown, {"disks"});
  if (!disks || !disks->is_array() || disks->empty()) {
    adw::group_add(*group, *action_row("No disks", "Add one, or start from a CD-ROM."));
  } else {
    // One disk a step: a long list is laid out over several frames.
    for (std::size_t i = 0; i < disks->size(); ++i)
      later_step(view, [group, disk = disks->at(i), i](HardwareView& v) {
        // `disk` is a copy, because view.shown may have been replaced by the time the step runs.
        adw::group_add(*group, *disk_expander(v, disk, i));
      });
  }
  later_step(view, [group](HardwareView& v) { adw::group_add(*group, *add_disk_expander(v)); });
}

}  // namespace cv
