#pragma once
// The "Scan for images" dialog: scan everywhere Corrivan knows to look, or one
// chosen folder.

#include <memory>
#include <string>

#include <glibmm/refptr.h>

namespace Gio {
class File;
}
namespace Gtk {
class Button;
class CheckButton;
class ListBoxRow;
class Window;
}  // namespace Gtk

namespace cv {

class ImagesPage;

// Lives as long as its window.
struct ScanDialog {
  Gtk::Window* window = nullptr;
  Gtk::ListBoxRow* everywhere_row = nullptr;
  Gtk::ListBoxRow* chosen_row = nullptr;
  Gtk::CheckButton* everywhere = nullptr;
  Gtk::CheckButton* chosen = nullptr;
  Gtk::Button* start = nullptr;
  std::string folder;  // the chosen folder; empty until one is chosen
  std::weak_ptr<ImagesPage> page;
};

std::shared_ptr<ScanDialog> show_image_scan_dialog(std::weak_ptr<ImagesPage> page, Gtk::Window& parent);

// The answer of the dialog's folder chooser: a usable folder is shown and chosen;
// a name that can't be sent is said in row 2, and the choice stays as it was.
void scan_dialog_folder_chosen(ScanDialog& dialog, const Glib::RefPtr<Gio::File>& folder);

// "Start scan".
void on_scan_dialog_response(ScanDialog& dialog);

}  // namespace cv
