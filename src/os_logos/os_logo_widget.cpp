/*
 * Puts catalogue logos on screen and into image files. A logo widget looks its entry up once and
 * keeps a pointer to it for its draw function; the template tile wraps such a widget with a
 * heading and a description. The sheet renderer walks the whole catalogue instead, once light and
 * once dark. Both routes end in paint_logo_tile, which is told about the dark style rather than
 * finding it out.
 */
#include <cerrno>
#include <cmath>

#include <glib/gstdio.h>
#include <gtkmm.h>

#include "engine/records/template_def.hpp"
#include "os_logos/os_logos.hpp"
#include "svg/svg_path.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"
#include "ui/tooltip.hpp"
#include "ui/accessible.hpp"

namespace cv {

// The shorter side sets the tile's size. In an area that is not square the tile sits at the top
// left, not in the middle.
void paint_logo_widget(Gtk::DrawingArea&, cairo_t* cr, int width, int height, const OsLogo& logo) {
  paint_logo_tile(cr, logo, adw::style_is_dark(), std::min(width, height));
}

Gtk::DrawingArea* os_logo(std::string_view key, std::string_view template_id, int size) {
  // Points into the static catalogue, so the draw function can keep it for the widget's whole
  // life.
  const OsLogo* logo = &find_os_logo(key, template_id);
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->set_content_width(size);
  area->set_content_height(size);
  area->set_halign(Gtk::Align::START);
  area->set_valign(Gtk::Align::START);
  std::string name(logo->display_name);
  set_tooltip(*area, name);
  gtk_accessible_update_property(GTK_ACCESSIBLE(area->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
  // Capturing the bare `area` works because the area owns its draw function, which goes when the
  // area does.
  area->set_draw_func([area, logo](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    paint_logo_widget(*area, cr->cobj(), w, h, *logo);
  });
  // In paint_logo_tile the dark flag affects just the border of dark_tile entries, so the others
  // have nothing to redraw on a style change.
  if (logo->dark_tile) {
    // Tied to the area's life, so rebuilt pages leave no handler behind.
    adw::connect_dark_changed(*area, [area] { area->queue_draw(); });
  }
  return area;
}

// The fixed ids are tested before os_family, so a family set on one of those templates is ignored.
// "disc" reaches the catalogue as an ordinary hint, since find_os_logo has no rule for
// "installer-iso".
std::string logo_key_for_family(const TemplateDef& t) {
  if (t.id == "macos" || t.id == "macos-vz") return "macos";
  if (t.id == "windows") return "windows";
  if (t.id == "linux-cloud") return "linux";
  if (t.id == "installer-iso") return "disc";
  if (t.id == "custom") return "";
  return t.os_family.value_or("");
}

Gtk::Widget* os_tile_row(const TemplateDef& t, bool selected) {
  Gtk::Box* tile = styled_box();
  tile->set_spacing(10);
  tile->add_css_class("cv-activatable");
  tile->set_size_request(-1, 130);
  if (selected) tile->add_css_class("cv-selected");

  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  top->append(*os_logo(logo_key_for_family(t), t.id, 40));
  auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  // Takes the spare width and so pushes the arrow to the right edge.
  spacer->set_hexpand(true);
  top->append(*spacer);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("go-next-symbolic");
  arrow->add_css_class("dim-label");
  hide_from_screen_readers(*arrow);
  arrow->set_valign(Gtk::Align::START);
  top->append(*arrow);
  tile->append(*top);

  tile->append(*heading_label(t.label));
  Gtk::Label* description = dim_label(t.description);
  description->add_css_class("caption");
  tile->append(*description);
  gtk_accessible_update_property(GTK_ACCESSIBLE(tile->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, t.label.c_str(),
                                 GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, t.description.c_str(), -1);
  return tile;
}

// A PNG that can't be saved is not an error: its path is left out, so compare the count with two.
// An error in the dark round drops the list, though the light sheet may already be on disk.
Result<std::vector<std::string>, std::string> render_os_logo_sheets(const std::string& dir) {
  g_mkdir_with_parents(dir.c_str(), 0777);
  std::vector<std::string> saved;
  for (bool dark : {false, true}) {
    // Drawn at scale 2, so the layout has 1120 by 1540 units: 8 columns of 135 and 10 rows of 150,
    // plus margins of 20. The 75 entries fill 9 rows and part of the tenth; past 80 the height
    // must grow, here and in the two uses of 3080 below.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2240, 3080);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      // cairo returns an error object rather than null, and that has to be released too.
      cairo_surface_destroy(surface);
      return make_error(std::string("surface"));
    }
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
      return make_error(std::string("context"));
    }
    cairo_scale(cr, 2, 2);
    Rgb bg = parse_hex_colour(dark ? "202020" : "F3F3F3");
    cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    Rgb fg = parse_hex_colour(dark ? "E9E9E9" : "1B1B1B");
    bool text_failed = false;
    for (std::size_t i = 0; i < OS_LOGOS.size(); ++i) {
      const OsLogo& logo = OS_LOGOS[i];
      // The centre of the cell, while y is its top. Entry 9 is in column 1, row 1: x = 20 + 135 +
      // 67.5 = 222.5 and y = 170.
      double x = 20 + 135.0 * static_cast<double>(i % 8) + 67.5;
      double y = 20 + 150.0 * static_cast<double>(i / 8);
      cairo_save(cr);
      cairo_translate(cr, x - 32, y);
      paint_logo_tile(cr, logo, dark, 64);
      cairo_restore(cr);
      cairo_save(cr);
      cairo_translate(cr, x - 18, y + 70);
      paint_logo_tile(cr, logo, dark, 36);
      cairo_restore(cr);
      std::string name(logo.display_name);
      cairo_text_extents_t ext;
      cairo_text_extents(cr, name.c_str(), &ext);
      // A cairo context keeps its first error, so this also catches a failure in the tiles just
      // painted.
      if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        text_failed = true;
        break;
      }
      cairo_set_source_rgb(cr, fg.r, fg.g, fg.b);
      // Centres the ink rather than the advance: with a width of 40 and a bearing of 2 the text
      // starts at x - 22, and its ink spans x - 20 to x + 20.
      cairo_move_to(cr, x - ext.width / 2 - ext.x_bearing, y + 126);
      cairo_show_text(cr, name.c_str());
    }
    cairo_destroy(cr);
    if (text_failed) {
      cairo_surface_destroy(surface);
      return make_error(std::string("text"));
    }
    // Finishes pending drawing before the pixels are read directly.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    if (data) {
      int stride = cairo_image_surface_get_stride(surface);
      // Copies the pixels, so the texture doesn't depend on the surface destroyed below.
      GBytes* bytes = g_bytes_new(data, static_cast<gsize>(stride) * 3080);
      // cairo's ARGB32 is a native-endian 32-bit value with premultiplied alpha, which on a
      // little-endian machine lies in memory as B, G, R, A.
      GdkTexture* texture = gdk_memory_texture_new(2240, 3080, GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes,
                                                   static_cast<gsize>(stride));
      g_bytes_unref(bytes);
      gchar* path = g_build_filename(dir.c_str(), dark ? "os-tiles-linux-dark.png" : "os-tiles-linux-light.png",
                                     nullptr);
      if (gdk_texture_save_to_png(texture, path)) saved.emplace_back(path);
      g_free(path);
      g_object_unref(texture);
    }
    cairo_surface_destroy(surface);
  }
  return saved;
}

}  // namespace cv
