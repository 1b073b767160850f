#include "snapshot/save_widget_png.hpp"

#include <gtkmm.h>

#include "exercise/automation_output.hpp"

namespace cv {

bool save_widget_png(Gtk::Widget& widget, const std::string& path) {
  const int width = widget.get_width();
  const int height = widget.get_height();
  if (width <= 0 || height <= 0) {
    automation_error_line(path + ": not shown");
    return false;
  }
  auto paintable = Gtk::WidgetPaintable::create(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return false;
  GtkNative* native = gtk_widget_get_native(widget.gobj());
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  if (!renderer) {
    gsk_render_node_unref(node);
    return false;
  }
  // The viewport is what shows on screen: for a window its whole surface (the
  // frame drawn around the widget included), so a 1240x800 window gives a
  // 1240x800 file; for any other widget its own size.
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  if (GTK_IS_NATIVE(widget.gobj()) && GTK_WIDGET(native) == widget.gobj()) {
    if (GdkSurface* surface = gtk_native_get_surface(native)) {
      double x = 0, y = 0;
      gtk_native_get_surface_transform(native, &x, &y);
      viewport = GRAPHENE_RECT_INIT(static_cast<float>(-x), static_cast<float>(-y),
                                    static_cast<float>(gdk_surface_get_width(surface)),
                                    static_cast<float>(gdk_surface_get_height(surface)));
    }
  }
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  // A path with a NUL in it cannot name a file; it fails like any unwritable path.
  const bool saved = texture && path.find('\0') == std::string::npos && gdk_texture_save_to_png(texture, path.c_str());
  if (texture) g_object_unref(texture);
  if (saved)
    automation_line(path);
  else
    automation_error_line(path + ": Failed to save the texture as png");
  return saved;
}

}  // namespace cv
