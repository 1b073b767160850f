/*
 * Builds modal message dialogs on the GTK C API and sends power actions through one process-wide
 * set of hooks. A question travels through present_confirmation, which returns as soon as the
 * dialog is up; the answer comes later through the "response" signal, in confirmation_response.
 * The launcher hook must be installed before a power action is sent, because send_power_action
 * aborts the process without it. The window-closing helpers keep bare window pointers, so they
 * rely on the window living as long as the widgets they're connected to.
 */
#include "ui/dialogs.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtkmm.h>

#include "engine/records/vm_summary.hpp"
#include "format/power_actions.hpp"

namespace cv {
namespace {

// A function-local static is built at the first call, so the hooks exist whichever function asks
// first. Both members are empty until set_power_action_hooks replaces the pair.
PowerActionHooks& hooks() {
  static PowerActionHooks h;
  return h;
}

// A message dialog's button is labelled by its own label; the toolkit also
// gives it that text as its name, which a screen reader then says twice.
GtkWidget* add_dialog_button(GtkWidget* dialog, const char* label, int response) {
  GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
  gtk_accessible_reset_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL);
  return button;
}

// The texts go in as plain properties, not as a printf-style format, so a percent sign in a
// machine name is shown as it is. A null parent gives a dialog that is transient for no window.
GtkWidget* message_dialog(Gtk::Window* parent, const std::string& text, const std::string& secondary) {
  return GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "transient-for", parent ? parent->gobj() : nullptr,
                                 "modal", TRUE, "text", text.c_str(), "secondary-text", secondary.c_str(),
                                 nullptr));
}

void close_on_any_response(GtkDialog* dialog, int, gpointer) { gtk_window_destroy(GTK_WINDOW(dialog)); }

// Allocated by present_confirmation and owned by the signal connection, whose destroy notify
// deletes it.
struct Confirmation {
  std::function<void()> on_accept;
};

// Any response but accept leaves the action empty and only closes the dialog. That covers Cancel
// and also GTK_RESPONSE_DELETE_EVENT, which GTK sends when the window is closed without a button.
void confirmation_response(GtkDialog* dialog, int response, gpointer data) {
  auto* confirmation = static_cast<Confirmation*>(data);
  // Take the action out first: destroying the dialog frees `data`.
  std::function<void()> action = response == GTK_RESPONSE_ACCEPT ? confirmation->on_accept : nullptr;
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (action) action();
}

// The question with Cancel and the destructive `accept_label` (the default);
// with `focus_cancel`, Cancel holds the focus, so Enter alone changes nothing.
void present_confirmation(Gtk::Window* parent, const std::string& text, const std::string& secondary,
                          const std::string& accept_label, bool focus_cancel, std::function<void()> on_accept) {
  GtkWidget* dialog = message_dialog(parent, text, secondary);
  GtkWidget* cancel = add_dialog_button(dialog, "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* accept = add_dialog_button(dialog, accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_widget_add_css_class(accept, "destructive-action");
  // The default stays on accept in both modes. Enter on a focused button activates that button, so
  // focusing Cancel is enough to keep Enter from accepting.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect_data(dialog, "response", G_CALLBACK(confirmation_response),
                        new Confirmation{std::move(on_accept)},
                        [](gpointer data, GClosure*) { delete static_cast<Confirmation*>(data); }, GConnectFlags(0));
  // Set before the dialog maps, which otherwise gives the focus to the default button.
  if (focus_cancel) gtk_window_set_focus(GTK_WINDOW(dialog), cancel);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

Gtk::Window* power_dialog_parent() { return hooks().main_window ? hooks().main_window() : nullptr; }

void send_power_action(const std::string& id, const std::string& action) {
  const PowerActionHooks& h = hooks();
  // Without a launcher nothing could carry the action out, so the process ends with a message
  // instead of dropping the request.
  if (!h.spawn_power_action) {
    std::fprintf(stderr, "power action launcher not set\n");
    std::abort();
  }
  h.spawn_power_action(id, action);
}

void show_error_dialog(Gtk::Window* parent, const std::string& text, const std::string& secondary) {
  GtkWidget* dialog = message_dialog(parent, text, secondary);
  add_dialog_button(dialog, "Close", GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog, "response", G_CALLBACK(close_on_any_response), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void set_power_action_hooks(PowerActionHooks h) { hooks() = std::move(h); }

void show_confirm_dialog(Gtk::Window* parent, const std::string& text, const std::string& secondary,
                         const std::string& accept_label, std::function<void()> on_accept) {
  // The user already chose the action on the page; Enter confirms it.
  present_confirmation(parent, text, secondary, accept_label, false, std::move(on_accept));
}

void show_power_confirmation(Gtk::Window* parent, const PowerConfirmation& question, std::function<void()> on_accept) {
  present_confirmation(parent, question.text, question.secondary, question.accept, true, std::move(on_accept));
}

// The dereference rests on power_confirmation having a question for a running machine and "stop";
// a change there must keep that question.
void show_force_stop_dialog(Gtk::Window* parent, const std::string& vm_name, std::function<void()> on_force_stop) {
  show_power_confirmation(parent, *power_confirmation(MachineState::Running, "stop", vm_name), std::move(on_force_stop));
}

void confirm_force_stop(const VmSummary& vm, const std::string& action) {
  std::optional<PowerConfirmation> question = power_confirmation(vm.state, action, vm.name);
  if (!question) {
    send_power_action(vm.id, action);
    return;
  }
  // The id and action are copied into the callback: `vm` is only a reference, and the answer comes
  // after this function has returned.
  show_power_confirmation(power_dialog_parent(), *question, [id = vm.id, action] { send_power_action(id, action); });
}

bool close_window_on_escape_key(Gtk::Window& window, guint keyval) {
  if (keyval != GDK_KEY_Escape) return false;
  window.close();
  return true;
}

void close_on_escape(Gtk::Window& window) {
  auto controller = Gtk::EventControllerKey::create();
  // The window takes over the controller below, so the handler with this pointer goes away with
  // the window. The `false` connects it ahead of the default handler.
  Gtk::Window* w = &window;
  controller->signal_key_pressed().connect(
      [w](guint keyval, guint, Gdk::ModifierType) { return close_window_on_escape_key(*w, keyval); }, false);
  window.add_controller(controller);
}

void close_window(Gtk::Window& window) { window.close(); }

// The window must live as long as the button can be clicked, which a button inside that window
// ensures.
void close_window_on_click(Gtk::Button& button, Gtk::Window& window) {
  Gtk::Window* w = &window;
  button.signal_clicked().connect([w] { close_window(*w); });
}

Gtk::Button* labelled_button(const std::string& label, std::function<void()> on_click) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  // The handler keeps its own copy of `on_click`; an empty one makes a button that does nothing.
  button->signal_clicked().connect([on_click] {
    if (on_click) on_click();
  });
  return button;
}

}  // namespace cv
