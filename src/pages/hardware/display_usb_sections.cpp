// Display (graphics card, console, QEMU's own window) and USB (controller,
// tablet, keyboard), shaped by what the machine's QEMU build offers.
#include <gtkmm/listboxrow.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/adw.hpp"

namespace cv {

void build_display_section(HardwareView& view) {
  const Json& config = view.shown;
  const Json& caps = view_caps(view);
  Gtk::Widget* group = add_section(view, "display", "Display", "", nullptr);
  adw::group_add(*group, *choice_field(view, "Graphics card",
                                       "What the guest draws its screen with. Standard VGA works everywhere; VirtIO is "
                                       "faster with drivers.",
                                       graphics_card_options(caps), text_at(config, {"display", "device"}),
                                       choice_write({"display", "device"}, false)));
  adw::group_add(*group, *switch_field(view, "Console",
                                       "Shows the guest's screen in the Console section. Turn it off only for guests "
                                       "without a screen.",
                                       {"display", "vnc"}));
  const std::string native = text_at(config, {"display", "native_window"});
  ChoiceOptions windows = native_window_options(caps, native);
  if (windows.empty()) return;
  adw::group_add(*group, *choice_field(view, "Window of its own",
                                       "QEMU's own window on this computer, beside Corrivan's console.", windows, native,
                                       choice_write({"display", "native_window"}, true)));
}

void build_usb_section(HardwareView& view) {
  const std::string controller = text_at(view.shown, {"usb", "controller"});
  Gtk::Widget* group = add_section(view, "usb", "USB", "", nullptr);
  adw::group_add(*group, *choice_field(view, "Controller",
                                       "The USB controller the tablet and keyboard plug into. qemu-xhci is USB 3.",
                                       usb_controller_options(view_caps(view), controller), controller,
                                       choice_write({"usb", "controller"}, true, true, "usb")));
  Gtk::ListBoxRow* tablet = switch_field(view, "USB tablet", "A pointer that follows your mouse exactly in the console.",
                                         {"usb", "tablet"});
  Gtk::ListBoxRow* keyboard = switch_field(view, "USB keyboard", "Needed by some guests, such as macOS.",
                                           {"usb", "keyboard"});
  // Without a controller there is nothing to plug them into.
  tablet->set_sensitive(!controller.empty());
  keyboard->set_sensitive(!controller.empty());
  adw::group_add(*group, *tablet);
  adw::group_add(*group, *keyboard);
}

}  // namespace cv
