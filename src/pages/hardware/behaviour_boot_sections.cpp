// Behaviour (start with Corrivan, what to do when it gets stuck) and Boot and
// clock: switches and one drop-down over a few members each.
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"

namespace cv {

void build_behaviour_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "behaviour", "Behaviour", "", nullptr);
  adw::group_add(*group, *switch_field(view, "Start with Corrivan", "Starts this virtual machine whenever Corrivan starts.",
                                       {"behaviour", "autostart"}));
  if (view.vz) return;
  const std::string stored = text_at(view.shown, {"behaviour", "on_stuck_pause"});
  adw::group_add(*group,
                 *choice_field(view, "When it gets stuck while restarting",
                               "Some hypervisors leave a guest paused after it restarts. Relaunching closes QEMU and "
                               "starts it again.",
                               kStuckPauseChoices, stored.empty() ? "ask" : stored,
                               choice_write({"behaviour", "on_stuck_pause"}, false)));
}

void build_boot_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "boot", "Boot and clock",
                                   "Boot order is set on each disk and CD-ROM above: lower numbers start first.", nullptr);
  adw::group_add(*group, *switch_field(view, "Boot menu",
                                       "Shows the firmware's boot menu at start (press Esc or F12), to pick a disk or CD.",
                                       {"boot", "menu"}));
  adw::group_add(*group, *switch_field(view, "Stop when the guest restarts",
                                       "Stops it instead of restarting; Corrivan then starts it again, with any changed "
                                       "hardware.",
                                       {"boot", "no_reboot"}));
  adw::group_add(*group, *switch_field(view, "Clock in local time",
                                       "Windows guests expect this; Linux and macOS guests expect UTC.",
                                       {"rtc_localtime"}));
}

}  // namespace cv
