/*
 * Builds a managed image from an icon name; the container that takes it owns it.
 */
#include "pages/vm/icon_image.hpp"

#include <gtkmm/image.h>

namespace cv {

Gtk::Image* icon_image(const std::string& icon_name) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon_name);
  return image;
}

}  // namespace cv
