#include "automation/save_widget_png.hpp"

#include <memory>

#include <glib.h>
#include <gtkmm.h>

#include "automation/automation_output.hpp"
#include "automation/timeout.hpp"

namespace cv {

namespace {

enum class Rendered { Saved, NoSize, NoPicture, WriteFailed };

Rendered render_png(Gtk::Widget& widget, const std::string& path) {
  const int width = widget.get_width();
  const int height = widget.get_height();
  if (width <= 0 || height <= 0) return Rendered::NoSize;
  auto paintable = Gtk::WidgetPaintable::create(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return Rendered::NoPicture;
  GtkNative* native = gtk_widget_get_native(widget.gobj());
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  if (!renderer) {
    gsk_render_node_unref(node);
    return Rendered::NoPicture;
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
  return saved ? Rendered::Saved : Rendered::WriteFailed;
}

void report(Rendered outcome, const std::string& path) {
  switch (outcome) {
    case Rendered::Saved:
      automation_line(path);
      break;
    case Rendered::NoSize:
    case Rendered::NoPicture:
      automation_failure_line(path + ": not shown");
      break;
    case Rendered::WriteFailed:
      automation_failure_line(path + ": Failed to save the texture as png");
      break;
  }
}

struct PendingCapture {
  std::function<Gtk::Widget*()> find;
  std::string path;
  std::function<void()> then;
  gint64 give_up_at = 0;             // monotonic microseconds
  const Gtk::Widget* watched = nullptr;  // compared only, never followed
  std::shared_ptr<int> frames;       // frames `watched` has drawn since it was found
};

// Frames are counted by a tick callback, which also keeps the frame clock
// running: each tick begins a frame, so by the third the widget has been laid
// out and painted at least twice since it was found.
constexpr int kFramesBeforeCapture = 3;

void try_capture(const std::shared_ptr<PendingCapture>& capture) {
  Gtk::Widget* widget = capture->find ? capture->find() : nullptr;
  const bool on_screen = widget && widget->get_mapped() && widget->get_width() > 0 && widget->get_height() > 0;
  if (on_screen && widget != capture->watched) {
    capture->watched = widget;
    capture->frames = std::make_shared<int>(0);
    widget->add_tick_callback([frames = capture->frames](const Glib::RefPtr<Gdk::FrameClock>&) {
      return ++*frames < kFramesBeforeCapture;
    });
  }
  if (!on_screen) capture->watched = nullptr;
  if (on_screen && *capture->frames >= kFramesBeforeCapture) {
    const Rendered outcome = render_png(*widget, capture->path);
    if (outcome != Rendered::NoPicture) {
      report(outcome, capture->path);
      capture->then();
      return;
    }
    capture->watched = nullptr;  // not drawable yet: count frames anew
  }
  if (g_get_monotonic_time() >= capture->give_up_at) {
    automation_failure_line(capture->path + ": not shown");
    capture->then();
    return;
  }
  after_ms(50, [capture] { try_capture(capture); });
}

}  // namespace

bool save_widget_png(Gtk::Widget& widget, const std::string& path) {
  const Rendered outcome = render_png(widget, path);
  report(outcome, path);
  return outcome == Rendered::Saved;
}

void capture_when_shown(std::function<Gtk::Widget*()> find, std::string path, std::function<void()> then,
                        unsigned limit_ms) {
  auto capture = std::make_shared<PendingCapture>();
  capture->find = std::move(find);
  capture->path = std::move(path);
  capture->then = then ? std::move(then) : std::function<void()>([] {});
  capture->give_up_at = g_get_monotonic_time() + static_cast<gint64>(limit_ms) * 1000;
  try_capture(capture);
}

}  // namespace cv
