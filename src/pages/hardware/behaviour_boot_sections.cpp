// Behaviour (start with Corrivan, what to do when it gets stuck) and Boot and
// clock: switches and one drop-down over a few members each, a row a step.
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"

namespace cv {

// Rows are queued as steps, and each one works from the view handed to it when it runs, so the
// lambdas capture nothing.
void build_behaviour_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "behaviour", "Behaviour", "", nullptr);
  later_section_row(view, *group, [](HardwareView& v) {
    return switch_field(v, "Start with Corrivan", "Starts this virtual machine whenever Corrivan starts.",
                        {"behaviour", "autostart"});
  });
  // A vz view gets only the autostart row; the next one is about relaunching QEMU.
  if (view.vz) return;
  later_section_row(view, *group, [](HardwareView& v) {
    // Read from v.shown when the step runs. Empty text selects "ask", so the drop-down has a
    // choice to show; other stored text is passed on unchanged.
    const std::string stored = text_at(v.shown, {"behaviour", "on_stuck_pause"});
    return choice_field(v, "When it gets stuck while restarting",
                        "Some hypervisors leave a guest paused after it restarts. Relaunching closes QEMU and "
                        "starts it again.",
                        kStuckPauseChoices, stored.empty() ? "ask" : stored,
                        choice_write({"behaviour", "on_stuck_pause"}, false));
  });
}

void build_boot_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "boot", "Boot and clock",
                                   "Boot order is set on each disk and CD-ROM above: lower numbers start first.", nullptr);
  later_section_row(view, *group, [](HardwareView& v) {
    return switch_field(v, "Boot menu",
                        "Shows the firmware's boot menu at start (press Esc or F12), to pick a disk or CD.",
                        {"boot", "menu"});
  });
  // The title has the same sense as the member it is bound to: no_reboot on means stop, so nothing
  // is inverted between them.
  later_section_row(view, *group, [](HardwareView& v) {
    return switch_field(v, "Stop when the guest restarts",
                        "Stops it instead of restarting; Corrivan then starts it again, with any changed hardware.",
                        {"boot", "no_reboot"});
  });
  // This path has a single step because rtc_localtime sits at the top level of the configuration,
  // not under "boot" like the two rows above.
  later_section_row(view, *group, [](HardwareView& v) {
    return switch_field(v, "Clock in local time", "Windows guests expect this; Linux and macOS guests expect UTC.",
                        {"rtc_localtime"});
  });
}

}  // namespace cv
