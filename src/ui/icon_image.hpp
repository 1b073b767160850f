#pragma once
// A themed icon image, as the machine views' buttons show them.

#include <string>

namespace Gtk {
class Image;
}

namespace cv {

Gtk::Image* icon_image(const std::string& icon_name);

}  // namespace cv
