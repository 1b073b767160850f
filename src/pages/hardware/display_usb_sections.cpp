// Display (graphics card, console, QEMU's own window) and USB (controller,
// tablet, keyboard), shaped by what the machine's QEMU build offers; a row a step.
#include <gtkmm/listboxrow.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"

namespace cv {

// Each lambda is handed the view when its step runs and reads the values then, except for the
// window row, whose options are needed up front.
void build_display_section(HardwareView& view) {
  Gtk::Widget* group = add_section(view, "display", "Display", "", nullptr);
  later_section_row(view, *group, [](HardwareView& v) {
    // The `false` keeps an empty choice as a text instead of null.
    return choice_field(v, "Graphics card",
                        "What the guest draws its screen with. Standard VGA works everywhere; VirtIO is "
                        "faster with drivers.",
                        graphics_card_options(view_caps(v)), text_at(v.shown, {"display", "device"}),
                        choice_write({"display", "device"}, false));
  });
  later_section_row(view, *group, [](HardwareView& v) {
    return switch_field(v, "Console",
                        "Shows the guest's screen in the Console section. Turn it off only for guests "
                        "without a screen.",
                        {"display", "vnc"});
  });
  // Read now rather than in the step, since the options decide whether there is a row at all.
  const std::string native = text_at(view.shown, {"display", "native_window"});
  ChoiceOptions windows = native_window_options(view_caps(view), native);
  // With nothing to choose from, the section ends after the console switch.
  if (windows.empty()) return;
  later_section_row(view, *group, [windows = std::move(windows), native](HardwareView& v) {
    return choice_field(v, "Window of its own", "QEMU's own window on this computer, beside Corrivan's console.",
                        windows, native, choice_write({"display", "native_window"}, true));
  });
}

// The controller is read once and shared by the three rows, so the choice shown and the state of
// the two switches agree.
void build_usb_section(HardwareView& view) {
  const std::string controller = text_at(view.shown, {"usb", "controller"});
  Gtk::Widget* group = add_section(view, "usb", "USB", "", nullptr);
  // Saving rebuilds the section and reveals "usb" again, because the switches below are enabled or
  // greyed out only when they are built. An empty choice is stored as null.
  later_section_row(view, *group, [controller](HardwareView& v) {
    return choice_field(v, "Controller", "The USB controller the tablet and keyboard plug into. qemu-xhci is USB 3.",
                        usb_controller_options(view_caps(v), controller), controller,
                        choice_write({"usb", "controller"}, true, true, "usb"));
  });
  // Without a controller there is nothing to plug them into.
  later_section_row(view, *group, [plugged = !controller.empty()](HardwareView& v) {
    // Without a controller the switch still shows its stored value; it just can't be changed.
    Gtk::ListBoxRow* tablet = switch_field(v, "USB tablet", "A pointer that follows your mouse exactly in the console.",
                                           {"usb", "tablet"});
    tablet->set_sensitive(plugged);
    return tablet;
  });
  later_section_row(view, *group, [plugged = !controller.empty()](HardwareView& v) {
    Gtk::ListBoxRow* keyboard = switch_field(v, "USB keyboard", "Needed by some guests, such as macOS.",
                                             {"usb", "keyboard"});
    keyboard->set_sensitive(plugged);
    return keyboard;
  });
}

}  // namespace cv
