/*
 * Gives pages small handlers for size fields, file choosers, deferred unparenting and sorting. A
 * chosen file goes from file_chooser_to_path through chooser_file_path, which separates a usable
 * path from a refusal, to the caller's callback; file_chooser_to_entry is the same route with a
 * callback that fills the entry. The chooser's answer comes after the caller has returned, so its
 * handler holds the chooser strongly and the owner weakly.
 */
#include "ui/handlers.hpp"

#include <cmath>
#include <cstdio>

#include <gtkmm.h>

#include "engine/records/json_integer.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/sizes.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

const char* const kNotUtf8FileName = "This file name isn't valid UTF-8, so Corrivan can't use it.";

std::string spin_value_text(double value) {
  char buf[64];
  // Trimming zeros and the point in separate loops protects the whole part: 10 goes from "10.00"
  // to "10." to "10", not to "1". 1.5 goes from "1.50" to "1.5".
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool format_spin_value(Gtk::SpinButton& spin) {
  spin.set_text(spin_value_text(spin.get_value()));
  // True tells the spin button that its text is already written, so it doesn't put its own over
  // it.
  return true;
}

void attach_format_spin_value(Gtk::SpinButton& spin) {
  Gtk::SpinButton* s = &spin;
  spin.signal_output().connect([s] { return format_spin_value(*s); }, false);
}

// For example, 1.5 gives 1536, and 0.01 is 10.24 MiB and gives 10.
std::int64_t gib_value_to_mib(double gib) {
  return saturating_integer(std::round(gib * 1024.0));  // halves away from zero
}

void set_size_subtitle(Gtk::ListBoxRow& row, std::int64_t total_mib, Gtk::SpinButton& spin) {
  adw::row_set_subtitle_text(row, format_mib(gib_value_to_mib(spin.get_value())) + " of " + format_mib(total_mib));
}

Result<std::string, std::string> chooser_file_path(const Glib::RefPtr<Gio::File>& file) {
  // An empty error means there is nothing to tell the user; file_chooser_to_path shows no dialog
  // for it.
  if (!file) return make_error(std::string());
  char* raw = g_file_get_path(file->gobj());
  if (!raw) return make_error(std::string());
  std::string path = raw;
  g_free(raw);
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
    return make_error(std::string(kNotUtf8FileName));
  return path;
}

void file_chooser_to_path(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, Gtk::Widget& owner,
                          std::function<void(const std::string&)> on_path) {
  // The handler holds the chooser until its response; disconnecting frees it.
  auto connection = std::make_shared<sigc::connection>();
  // The owner can be destroyed while the chooser is open, so it is looked up again at the
  // response.
  WeakWidget owner_ref(owner);
  *connection = chooser->signal_response().connect([chooser, connection, owner_ref, on_path](int response) {
    if (response == GTK_RESPONSE_ACCEPT) {
      auto path = chooser_file_path(chooser->get_file());
      if (Glib::RefPtr<Gtk::Widget> alive = owner_ref.get()) {
        if (path.ok()) {
          on_path(path.value());
        } else if (!path.error().empty()) {
          show_error_dialog(dynamic_cast<Gtk::Window*>(alive->get_root()), path.error(), "");
        }
      }
    }
    // Disconnecting drops the handler's hold on the chooser, so it comes after the last use.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
    connection->disconnect();
  });
}

void file_chooser_to_entry(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, Gtk::Entry& entry) {
  // The bare pointer is used only after file_chooser_to_path has found its owner, this same entry,
  // alive.
  Gtk::Entry* target = &entry;
  file_chooser_to_path(chooser, entry, [target](const std::string& path) { target->set_text(path); });
}

void unparent_later(Gtk::Widget& widget) {
  // The extra reference keeps the widget until the idle turn and is dropped by g_object_unref
  // afterwards. The parent may be gone by then, hence the check.
  GtkWidget* w = GTK_WIDGET(g_object_ref(widget.gobj()));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<GtkWidget*>(data);
        if (gtk_widget_get_parent(w)) gtk_widget_unparent(w);
        return G_SOURCE_REMOVE;
      },
      w, g_object_unref);
}

bool compare_names_folded(const VmSummary& a, const VmSummary& b) {
  std::string fa = Glib::ustring(a.name).lowercase();
  std::string fb = Glib::ustring(b.name).lowercase();
  if (fa != fb) return fa < fb;
  // The id settles equal folded names, so "Web" and "web" keep a fixed order.
  return a.id < b.id;
}

bool OwnWindowLast::operator()(Gtk::Widget* a, Gtk::Widget* b) const {
  auto inside = [this](Gtk::Widget* w) {
    if (!w || !window) return false;
    GtkRoot* root = gtk_widget_get_root(w->gobj());
    return root && GTK_WIDGET(root) == GTK_WIDGET(window->gobj());
  };
  // Two widgets on the same side compare as equal, so a stable sort keeps their order. A null
  // widget or a null window counts as outside.
  return !inside(a) && inside(b);
}

}  // namespace cv
