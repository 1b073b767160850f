#include "pages/console_native/screen_bands.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "vnc/shared_framebuffer.hpp"

namespace cv {

// A band's rows: its own and those of the next band it overlaps.
static std::size_t band_rows(std::size_t band, std::size_t height) {
  return std::min(kScreenBandRows + kScreenBandOverlapRows, height - band * kScreenBandRows);
}

struct ScreenBandsState {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<GdkTexture*> bands;  // one reference each

  ~ScreenBandsState() {
    for (GdkTexture* t : bands)
      if (t) g_object_unref(t);
  }
};

}  // namespace cv

extern "C" {

struct CvScreenBands {
  GObject parent;
  cv::ScreenBandsState* state;
};
struct CvScreenBandsClass {
  GObjectClass parent_class;
};

static void cv_screen_bands_paintable_init(GdkPaintableInterface* iface);

G_DEFINE_TYPE_WITH_CODE(CvScreenBands, cv_screen_bands, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, cv_screen_bands_paintable_init))

static cv::ScreenBandsState& bands_state(gpointer self) {
  return *G_TYPE_CHECK_INSTANCE_CAST(self, cv_screen_bands_get_type(), CvScreenBands)->state;
}

static void cv_screen_bands_finalize(GObject* object) {
  delete &bands_state(object);
  G_OBJECT_CLASS(cv_screen_bands_parent_class)->finalize(object);
}

static void cv_screen_bands_class_init(CvScreenBandsClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = cv_screen_bands_finalize;
}

static void cv_screen_bands_init(CvScreenBands* self) { self->state = new cv::ScreenBandsState; }

static void cv_screen_bands_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width, double height) {
  const cv::ScreenBandsState& s = bands_state(paintable);
  if (s.width == 0 || s.height == 0) return;
  const double scale = height / static_cast<double>(s.height);
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    if (!s.bands[i]) continue;
    const double top = static_cast<double>(i * cv::kScreenBandRows) * scale;
    const double rows = static_cast<double>(cv::band_rows(i, s.height)) * scale;
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0.0f, static_cast<float>(top), static_cast<float>(width),
                                                      static_cast<float>(rows));
    gtk_snapshot_append_texture(GTK_SNAPSHOT(snapshot), s.bands[i], &bounds);
  }
}

static int cv_screen_bands_intrinsic_width(GdkPaintable* paintable) {
  return static_cast<int>(bands_state(paintable).width);
}

static int cv_screen_bands_intrinsic_height(GdkPaintable* paintable) {
  return static_cast<int>(bands_state(paintable).height);
}

static void cv_screen_bands_paintable_init(GdkPaintableInterface* iface) {
  iface->snapshot = cv_screen_bands_snapshot;
  iface->get_intrinsic_width = cv_screen_bands_intrinsic_width;
  iface->get_intrinsic_height = cv_screen_bands_intrinsic_height;
}

}  // extern "C"

namespace cv {

BandSpan bands_for_rows(std::size_t top, std::size_t bottom, std::size_t height) {
  bottom = std::min(bottom, height);
  if (top >= bottom) return {};
  // The first rows of a band are also the band above's last.
  const std::size_t first = top >= kScreenBandOverlapRows ? (top - kScreenBandOverlapRows) / kScreenBandRows : 0;
  return {first, (bottom - 1) / kScreenBandRows + 1};
}

GdkPaintable* screen_bands_new() { return GDK_PAINTABLE(g_object_new(cv_screen_bands_get_type(), nullptr)); }

bool screen_bands_take(GdkPaintable* paintable, SharedFramebuffer& fb) {
  ScreenBandsState& s = bands_state(paintable);
  std::vector<std::pair<std::size_t, GBytes*>> fresh;
  std::size_t width = 0, height = 0;
  {
    std::lock_guard lock(fb.mutex);
    if (fb.width == 0 || fb.height == 0) return false;
    width = fb.width;
    height = fb.height;
    const bool resized = width != s.width || height != s.height;
    const BandSpan span = resized ? bands_for_rows(0, height, height)
                                  : bands_for_rows(fb.dirty_top, fb.dirty_bottom, height);
    fb.dirty_top = fb.dirty_bottom = 0;
    for (std::size_t i = span.first; i < span.end; ++i)
      fresh.emplace_back(i, g_bytes_new(fb.pixels.data() + i * kScreenBandRows * width * 4,
                                        band_rows(i, height) * width * 4));
  }
  const bool resized = width != s.width || height != s.height;
  if (resized) {
    for (GdkTexture*& t : s.bands)
      if (t) g_object_unref(std::exchange(t, nullptr));
    s.bands.assign((height + kScreenBandRows - 1) / kScreenBandRows, nullptr);
    s.width = width;
    s.height = height;
  }
  for (auto& [i, bytes] : fresh) {
    GdkTexture* texture = gdk_memory_texture_new(static_cast<int>(width), static_cast<int>(band_rows(i, height)),
                                                 GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes, width * 4);
    g_bytes_unref(bytes);
    if (s.bands[i]) g_object_unref(s.bands[i]);
    s.bands[i] = texture;
  }
  if (resized) gdk_paintable_invalidate_size(paintable);
  if (!fresh.empty()) gdk_paintable_invalidate_contents(paintable);
  return true;
}

int screen_bands_width(GdkPaintable* paintable) { return static_cast<int>(bands_state(paintable).width); }

int screen_bands_height(GdkPaintable* paintable) { return static_cast<int>(bands_state(paintable).height); }

GdkTexture* screen_bands_texture(GdkPaintable* paintable) {
  const ScreenBandsState& s = bands_state(paintable);
  if (s.width == 0 || s.height == 0) return nullptr;
  const std::size_t stride = s.width * 4;
  auto* pixels = static_cast<guchar*>(g_malloc0(stride * s.height));
  // In order, so the rows a band overlaps are written again by the band they belong to.
  for (std::size_t i = 0; i < s.bands.size(); ++i)
    if (s.bands[i]) gdk_texture_download(s.bands[i], pixels + i * kScreenBandRows * stride, stride);
  GBytes* bytes = g_bytes_new_take(pixels, stride * s.height);
  GdkTexture* texture = gdk_memory_texture_new(static_cast<int>(s.width), static_cast<int>(s.height),
                                               GDK_MEMORY_DEFAULT, bytes, stride);
  g_bytes_unref(bytes);
  return texture;
}

}  // namespace cv
