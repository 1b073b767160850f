/*
 * Makes a managed icon widget by one of two routes: "house:" names are painted from glyph shapes,
 * other names are looked up in the icon theme.
 */
#include "ui/glyph_icon.hpp"

#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>

#include "glyphs/glyphs.hpp"
#include "ui/accessible.hpp"

namespace cv {

Gtk::Widget* glyph_icon(const std::string& name) {
  if (name.rfind("house:", 0) != 0) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(name);
    image->set_pixel_size(16);
    hide_from_screen_readers(*image);  // a glyph sits beside the text it goes with
    return image;
  }
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->set_content_width(16);
  area->set_content_height(16);
  area->set_valign(Gtk::Align::CENTER);
  hide_from_screen_readers(*area);
  // The draw function keeps this pointer, so the shapes returned by glyph_shapes must outlive the
  // widget.
  const std::vector<GlyphShape>* shapes = &glyph_shapes(name);
  area->set_draw_func([area, shapes](const Cairo::RefPtr<Cairo::Context>& cr, int, int) {
    paint_symbolic_glyph(*area, cr->cobj(), *shapes);
  });
  return area;
}

}  // namespace cv
