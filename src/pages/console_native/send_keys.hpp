#pragma once
// Send keys and Paste as keys: key combinations this computer would catch, and
// text typed one key at a time, both delivered by the engine (not the console
// connection). A short confirmation borrows the console's status text.

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pages/console_native/console_view.hpp"

namespace Gtk {
class MenuButton;
}

namespace cv {

struct SendKeysEntry {
  std::string_view group;  // the menu section
  std::string_view label;  // the item, and the name used in messages
  std::array<std::string_view, 3> keys;  // QEMU key names in order; unused places empty
};

// Rows of one group are contiguous: the menu makes one section per run.
inline constexpr std::array<SendKeysEntry, 17> kSendKeysTable{{
    {"Common", "Ctrl+Alt+Del", {"ctrl", "alt", "delete"}},
    {"Common", "Ctrl+Alt+Backspace", {"ctrl", "alt", "backspace"}},
    {"Common", "Alt+Tab", {"alt", "tab"}},
    {"Common", "Alt+F4", {"alt", "f4"}},
    {"Common", "Windows / Super", {"meta_l"}},
    {"Common", "Print Screen", {"print"}},
    {"Linux consoles", "Ctrl+Alt+F1", {"ctrl", "alt", "f1"}},
    {"Linux consoles", "Ctrl+Alt+F2", {"ctrl", "alt", "f2"}},
    {"Linux consoles", "Ctrl+Alt+F3", {"ctrl", "alt", "f3"}},
    {"Linux consoles", "Ctrl+Alt+F4", {"ctrl", "alt", "f4"}},
    {"Linux consoles", "Ctrl+Alt+F5", {"ctrl", "alt", "f5"}},
    {"Linux consoles", "Ctrl+Alt+F6", {"ctrl", "alt", "f6"}},
    {"Linux consoles", "Ctrl+Alt+F7", {"ctrl", "alt", "f7"}},
    {"macOS", "Cmd+Q", {"meta_l", "q"}},
    {"macOS", "Cmd+Tab", {"meta_l", "tab"}},
    {"macOS", "Cmd+Space", {"meta_l", "spc"}},
    {"macOS", "Cmd+Option+Esc", {"meta_l", "alt", "esc"}},
}};

// {"keys": [...]} for a row of the table.
nlohmann::json send_keys_body(const SendKeysEntry& entry);

// Gives the menu button its menu (one section per group, actions "console.k0"
// to "console.k16") and the action group "console".
void attach_send_keys_menu(Gtk::MenuButton& button, const ConsoleViewWeak& view);

// POSTs the body to "api/vms/{id}/keys"; the outcome shows as a confirmation in
// the status text or as a message dialog. Nothing happens without an engine.
void send_guest_keys(const ConsoleViewPtr& view, nlohmann::json body, const std::string& label);

// Shows `text` in place of the status text for 2.5 s.
void show_console_confirmation(const ConsoleViewPtr& view, const std::string& text);

// The Paste as keys dialog, filled from the clipboard when it holds text.
void show_paste_as_keys_dialog(const ConsoleViewPtr& view);

}  // namespace cv
