#pragma once
// The "Download from a URL" dialog: an address and the name to save it as, which
// follows the address until the user edits it.

#include <memory>

#include "shell/page_context.hpp"

namespace Gtk {
class Button;
class Entry;
class Window;
}  // namespace Gtk

namespace cv {

// Lives as long as its window.
struct UrlDialog {
  Gtk::Window* window = nullptr;
  Gtk::Entry* url = nullptr;
  Gtk::Entry* save_as = nullptr;
  Gtk::Button* download = nullptr;
  bool name_edited = false;  // set by typing into "Save as"; the address then leaves it alone
  PageContext context;       // the engine it asks, the window a failure is told over
};

// Over the context's main window.
std::shared_ptr<UrlDialog> show_url_download_dialog(PageContext context);

}  // namespace cv
