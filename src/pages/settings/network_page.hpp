#pragma once
// The settings window's Network page: access to Corrivan from other devices over
// HTTPS behind one password, the computer's name on the network, the addresses,
// the certificate's fingerprint and the firewall.

#include "pages/settings/settings_window.hpp"

namespace Gtk {
class Switch;
class Widget;
}  // namespace Gtk

namespace cv {

// The page titled "Network", named "network". Building it saves nothing.
Gtk::Widget* build_network_page(const SettingsStatePtr& state);

// "Password for other devices": a new password for the devices, sent alone. When
// `toggle` is given the dialog was opened by turning remote access on: it sends
// "enabled" as well, and closing it without a password turns the switch back off.
void open_password_dialog(SettingsStatePtr state, Gtk::Switch* toggle = nullptr);

}  // namespace cv
