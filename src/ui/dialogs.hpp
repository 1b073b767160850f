#pragma once
// Message dialogs, the power actions' confirmations and the handlers dialog windows share.

#include <functional>
#include <string>

#include <gdk/gdk.h>

namespace Gtk {
class Button;
class Window;
}  // namespace Gtk

namespace cv {

struct PowerConfirmation;
struct VmSummary;

// A modal message dialog with one "Close" button; returns at once.
void show_error_dialog(Gtk::Window* parent, const std::string& text, const std::string& secondary);

// What the force-stop confirmation needs of the application: the main window
// (the dialogs' parent) and the power action launcher. The shell installs these
// once at activation; they are looked up when needed, never captured.
struct PowerActionHooks {
  std::function<Gtk::Window*()> main_window;
  std::function<void(const std::string& vm_id, const std::string& action)> spawn_power_action;
};
void set_power_action_hooks(PowerActionHooks hooks);
// The hooks' main window, the parent of a power action's dialogs; null when none.
Gtk::Window* power_dialog_parent();
// Sends a power action through the hooks' launcher at once, without asking.
void send_power_action(const std::string& vm_id, const std::string& action);

// Runs a power action. One that stops the live guest without its own shutdown
// (power_confirmation: Force stop, Reset and Relaunch of a running or paused
// machine) asks first and is sent only on accept.
void confirm_force_stop(const VmSummary& vm, const std::string& action);

// A modal question with "Cancel" and a destructive `accept_label` button (the
// default); `on_accept` runs after the dialog has closed, only on accept.
void show_confirm_dialog(Gtk::Window* parent, const std::string& text, const std::string& secondary,
                         const std::string& accept_label, std::function<void()> on_accept);

// A power action's question as a confirmation whose focus starts on Cancel:
// what it would lose can't be had back, so Enter alone keeps the guest running.
void show_power_confirmation(Gtk::Window* parent, const PowerConfirmation& question, std::function<void()> on_accept);

// The dialog "confirm_force_stop" shows for "stop", for callers that launch themselves.
void show_force_stop_dialog(Gtk::Window* parent, const std::string& vm_name, std::function<void()> on_force_stop);

// "key-pressed" handler: Escape closes the window and is handled; other keys propagate.
bool close_window_on_escape_key(Gtk::Window& window, guint keyval);
// Adds a key controller to `window` whose handler is close_window_on_escape_key.
void close_on_escape(Gtk::Window& window);

// "clicked" handler of a dialog's Cancel button: closes `window`.
void close_window(Gtk::Window& window);
// Connects close_window to a button's "clicked".
void close_window_on_click(Gtk::Button& button, Gtk::Window& window);

// A button showing `label` whose "clicked" calls `on_click`.
Gtk::Button* labelled_button(const std::string& label, std::function<void()> on_click);

}  // namespace cv
