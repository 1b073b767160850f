#pragma once
// One row of the image list: logo, name and folder, chips, size, and the row menu
// (Copy path, Use in a new virtual machine, Show in Files) behind its More button
// and a right click.

#include <memory>

namespace Gtk {
class ListBoxRow;
}

namespace cv {

struct ImageEntry;
class PageShell;

// "Use in a new virtual machine" asks `shell` for the wizard.
Gtk::ListBoxRow* image_row(const ImageEntry& image, std::shared_ptr<PageShell> shell);

}  // namespace cv
