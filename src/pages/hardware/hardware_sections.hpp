#pragma once
// The builders of the Hardware tab's parts, in screen order, and the requests
// they share. Each builder reads `view.shown` and adds itself to the tab.

#include <functional>

#include <gtkmm/listboxrow.h>
#include <optional>
#include <string>

#include "engine/client/engine_error.hpp"
#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_view.hpp"
#include "pages/hardware/request_queue.hpp"

namespace Gtk {
class ListBoxRow;
class Widget;
}  // namespace Gtk

namespace cv {


void build_devices_summary(HardwareView& view);
void build_general_section(HardwareView& view);
void build_processor_section(HardwareView& view);
void build_memory_section(HardwareView& view);
void build_firmware_section(HardwareView& view);
void build_disks_section(HardwareView& view);
void build_cdrom_section(HardwareView& view);
void build_network_section(HardwareView& view);
void build_display_section(HardwareView& view);
void build_usb_section(HardwareView& view);
void build_boot_section(HardwareView& view);
void build_extras_section(HardwareView& view);
void build_behaviour_section(HardwareView& view);
void build_command_section(HardwareView& view);
void build_delete_section(HardwareView& view);

// What a save does besides storing: hooks of the control that made it.
struct SaveHooks {
  // The change was not stored: refused, failed or never sent.
  std::function<void(HardwareView&)> not_saved;
  // A push reveals the new item: this prefix and its position ("cd", "nic").
  std::string reveal_prefix;
};

// Queues the change; at its turn it is applied to the stored configuration and
// the whole object is sent. A successful save stores it and rebuilds every
// section (then reveals `reveal`) or, without `rebuild`, refreshes the devices
// summary and the command line; a refused one shows why and rebuilds only when
// `rebuild` is set; a failed one shows the error and rebuilds nothing.
void save_config(HardwareView& view, ConfigEdit edit, bool rebuild, std::optional<std::string> reveal,
                 SaveHooks hooks = {});

// The expander of one listed disk, drive or card, registered under `key`, whose
// expanded state is remembered by key across rebuilds.
Gtk::ListBoxRow* item_expander_row(HardwareView& view, const std::string& key, const std::string& title,
                                   const std::string& subtitle, const std::string& icon, Gtk::Widget* header,
                                   bool expanded_by_default);
// A row of an item's expander, made by `make` as a later step of a rebuild (at once
// otherwise).
void later_row(HardwareView& view, Gtk::ListBoxRow& expander, std::function<Gtk::Widget*(HardwareView&)> make);
// A row of a section, made by `make` as a later step of a rebuild (at once
// otherwise): each row is laid out in a frame of its own.
void later_section_row(HardwareView& view, Gtk::Widget& group, std::function<Gtk::Widget*(HardwareView&)> make);
// The "Boot order" entry in a disk's or drive's header, saving `list[index].boot_index`.
Gtk::Widget* boot_order_box(HardwareView& view, const Json& item, const char* list, std::size_t index);

// A network card's port-forward list, a row of its expander.
Gtk::ListBoxRow* build_port_forwards(HardwareView& view, std::size_t index, const Json& card);

// A request of its own (disk, disc, deletion) queued behind the saves before it.
void queue_request(HardwareView& view, std::function<void(const HardwareViewPtr& view, RequestQueue::Done done)> run);
// Loads the configuration again and rebuilds, as part of the running request.
void reload_in_turn(const HardwareViewPtr& view, RequestQueue::Done done);

// What a save that does not rebuild refreshes: the devices summary and the command line.
void refresh_after_save(HardwareView& view);

// Asks the engine for the command line of the stored configuration.
void spawn_command_preview(HardwareView& view);
// A preview's outcome; shown only when `serial` is the newest request's.
void show_command_preview(HardwareView& view, std::uint64_t serial, Result<Json> result);

// The CD-ROM section's operations the devices summary also offers.
void add_cdrom_drive(HardwareView& view);
void add_network_card(HardwareView& view);
// Opens the Disks section's "Add a disk" form.
void show_add_disk_form(HardwareView& view);

}  // namespace cv
