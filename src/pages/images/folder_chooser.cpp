/*
 * Shows a native folder dialog without blocking: the call returns at once, and the response
 * handler later passes on an accepted folder, destroys the dialog and disconnects itself.
 */
#include "pages/images/folder_chooser.hpp"

#include <memory>

#include <giomm/file.h>
#include <gtkmm/window.h>
#include <gtkmm/filechoosernative.h>

namespace cv {

void choose_folder(Gtk::Window& parent, const std::string& title,
                   std::function<void(const Glib::RefPtr<Gio::File>&)> on_folder) {
  auto chooser = Gtk::FileChooserNative::create(title, parent, Gtk::FileChooser::Action::SELECT_FOLDER,
                                                "Choose", "Cancel");
  chooser->set_modal(true);
  // The handler holds the chooser until it answers; disconnecting lets it go.
  auto connection = std::make_shared<sigc::connection>();
  *connection = chooser->signal_response().connect([chooser, connection, on_folder = std::move(on_folder)](int response) {
    // Other responses, such as Cancel, leave on_folder uncalled.
    if (response == GTK_RESPONSE_ACCEPT) on_folder(chooser->get_file());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
    // Comes last, as nothing captured is used after this.
    connection->disconnect();
  });
  chooser->show();
}

}  // namespace cv
