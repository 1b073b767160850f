#pragma once
// What the library's QEMU-missing card starts of the settings: the install flow
// from its "Install QEMU" button (reported on the button and in dialogs).

namespace Gtk {
class Button;
}

namespace cv {

struct SettingsContext;

void on_card_install_qemu_clicked(const SettingsContext& context, Gtk::Button& button);

}  // namespace cv
