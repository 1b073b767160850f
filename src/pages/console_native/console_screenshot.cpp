// Saving the frame on screen as a PNG the user names in the desktop's save dialog.
#include "pages/console_native/console_screenshot.hpp"

#include <gtk/gtk.h>
#include <gtkmm.h>

#include "pages/console_native/console_view.hpp"
#include "ui/dialogs.hpp"

namespace cv {

namespace {

// Gives no value when the clock can't be read or converted; screenshot_file_name then leaves the
// time out and the save still goes ahead.
std::optional<std::tm> local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return std::nullopt;
  return local;
}

// One save in progress. The dialog owns it as object data, so it lives exactly as long as the
// dialog and needs no delete in the response handler.
struct ScreenshotRequest {
  GtkFileChooserNative* dialog;
  Glib::RefPtr<Gdk::Texture> texture;  // the frame as it was when the button was pressed
};

// The window the save dialog was opened over, which parents its error too.
Gtk::Window* parent_of(GtkNativeDialog* dialog) {
  GtkWindow* parent = gtk_native_dialog_get_transient_for(dialog);
  return parent ? Glib::wrap(parent) : nullptr;
}

// Runs once the user answers. Cancelling or closing skips the save and goes straight to the
// cleanup, which both ways out share.
void on_screenshot_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* request = static_cast<ScreenshotRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    // The chooser hands over a reference and g_file_get_path a fresh string, so both are released
    // below; g_free accepts null.
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path && !gdk_texture_save_to_png(request->texture->gobj(), path))
      show_error_dialog(parent_of(dialog), "Couldn't save the screenshot",
                        "Failed to save the texture as png");
    g_free(path);
    if (file) g_object_unref(file);
  }
  // Destroying a native dialog hides it but drops no reference, so the one from
  // gtk_file_chooser_native_new is released separately. Nothing may touch `request` after that.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the last reference: `request` goes with it
}

}  // namespace

std::string screenshot_file_name(const std::string& vm_name, const std::optional<std::tm>& local_time) {
  std::string when;
  if (local_time) {
    char buf[64];
    // 3 May 2024, 14:07:09 gives "2024-05-03 14.07.09", 19 characters, well inside the buffer.
    // Dots keep colons out of the file name.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &*local_time);
    when.assign(buf, n);
  }
  return vm_name + " " + when + ".png";
}

void on_save_screenshot_clicked(const ConsoleViewWeak& weak) {
  auto view = weak.lock();
  if (!view) return;
  // Taken before the dialog opens, so frames drawn while the user picks a name don't change the
  // picture. Without a frame no dialog opens.
  Glib::RefPtr<Gdk::Texture> texture = console_frame_texture(*view);
  if (!texture) return;
  Gtk::Window* parent = shell_window(view->context.shell);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save screenshot", parent ? parent->gobj() : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "Save", nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), screenshot_file_name(view->vm_name, local_now()).c_str());
  // Null when the desktop names no pictures folder; the chooser then picks its own starting place.
  // GLib owns the string, so it isn't freed here.
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) {
    GFile* folder = g_file_new_for_path(pictures);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
    g_object_unref(folder);
  }
  auto* request = new ScreenshotRequest{dialog, texture};
  g_object_set_data_full(G_OBJECT(dialog), "cv-screenshot", request,
                         [](gpointer data) { delete static_cast<ScreenshotRequest*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_screenshot_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace cv
