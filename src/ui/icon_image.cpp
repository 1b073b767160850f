#include "ui/icon_image.hpp"

#include <gtkmm/image.h>

#include "ui/accessible.hpp"

namespace cv {

Gtk::Image* icon_image(const std::string& icon_name) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon_name);
  hide_from_screen_readers(*image);  // beside a label, or inside a named button
  return image;
}

}  // namespace cv
