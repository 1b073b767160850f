#pragma once
// The library's notes about the computer the engine runs on: the "This computer"
// card of the welcome, the QEMU-missing card and the engine's warnings.

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace Gtk {
class Box;
class Button;
}  // namespace Gtk

namespace cv {

// Appends the heading and line of "This computer" to `box`; nothing for host facts
// without processors.
void append_host_card(Gtk::Box& box, const nlohmann::json& host);

// Empties `host_box` and adds the QEMU-missing card and one notice per warning.
void fill_host_notices(Gtk::Box& host_box, const nlohmann::json& host);

// What the QEMU-missing card's two buttons do: the install offer and the re-check
// live with the settings, which register them here when they start. Until then the
// two buttons are shown insensitive.
struct QemuCardHooks {
  std::function<void(Gtk::Button& button)> install_qemu;
  std::function<void(Gtk::Button& button)> look_again;
};
void set_qemu_card_hooks(QemuCardHooks hooks);

}  // namespace cv
