// Adding a folder of images to the library: the chooser, the request and its answer.
#include <giomm/file.h>
#include <gtkmm/applicationwindow.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/images/folder_chooser.hpp"
#include "pages/images/images_page.hpp"
#include "ui/dialogs.hpp"
#include "ui/handlers.hpp"

namespace cv {

// The chooser answers later, so it gets a weak reference, and a folder picked after the page has
// gone is dropped.
void ImagesPage::choose_image_folder() {
  std::weak_ptr<ImagesPage> weak = weak_from_this();
  choose_folder(*shell_->window(), "Choose a folder of images. Corrivan uses the files where they are.",
                [weak](const Glib::RefPtr<Gio::File>& folder) {
                  if (auto page = weak.lock()) page->image_folder_chosen(folder);
                });
}

// Three outcomes: a usable path is sent, an error with text is shown, and an error without text
// ends quietly with nothing sent.
void ImagesPage::image_folder_chosen(const Glib::RefPtr<Gio::File>& folder) {
  auto path = chooser_file_path(folder);
  if (path.ok()) {
    add_image_folder(path.value());
  } else if (!path.error().empty()) {
    // JSON can't carry a name that isn't UTF-8, so nothing is sent.
    show_error_dialog(shell_->window(), "Corrivan couldn't add the folder", path.error());
  }
}

// The scan panel's "Add folder" buttons come through here too, so both ways of adding share one
// request and one answer. The path is copied into the reply because the answer is recorded under
// it.
void ImagesPage::add_image_folder(const std::string& path) {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  std::shared_ptr<ImagesPage> page = shared_from_this();
  run_on_worker([client = std::move(*client), path] { return add_image_folder_call(client, path); },
                [page, path](Result<std::string> reply) {
                  page->on_image_folder_added(path, reply.ok(), reply.ok() ? std::string() : reply.error().message);
                });
}

void ImagesPage::on_image_folder_added(const std::string& path, bool ok, const std::string& message) {
  if (!ok) {
    show_error_dialog(shell_->window(), "Corrivan couldn't add the folder", message);
    return;
  }
  // render_scan_results looks folders up in this set by their exact path to show "In the library"
  // in place of the button. It is filled before the reload, so a redraw that follows already sees
  // it.
  added_folders_.insert(path);
  load_images();
}

}  // namespace cv
