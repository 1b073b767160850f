#include "pages/console_native/screen_bands.hpp"

#include <algorithm>
#include <bit>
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
  // One reference each, per band: its texture and the pixels it was made of.
  std::vector<GdkTexture*> bands;
  std::vector<GBytes*> pixels;
  // Each band's node as last drawn at node_width x node_height; an unchanged band
  // goes into the next frame as the same node, which the toolkit does not repaint.
  std::vector<GskRenderNode*> nodes;
  double node_width = 0;
  double node_height = 0;
  bool cairo_drawn = false;

  void drop_nodes() {
    for (GskRenderNode*& n : nodes)
      if (n) gsk_render_node_unref(std::exchange(n, nullptr));
  }
  void clear() {
    drop_nodes();
    for (GdkTexture*& t : bands)
      if (t) g_object_unref(std::exchange(t, nullptr));
    for (GBytes*& b : pixels)
      if (b) g_bytes_unref(std::exchange(b, nullptr));
  }
  ~ScreenBandsState() { clear(); }
};

static const cairo_user_data_key_t kBandPixelsKey{};

// A band's node at `bounds`. Where the window draws with cairo, the band's pixels
// go to cairo as they are: the toolkit's texture path there would convert the
// pixels of every band, changed or not, on every frame.
static GskRenderNode* band_node(const ScreenBandsState& s, std::size_t band, const graphene_rect_t& bounds) {
  if (!s.cairo_drawn || std::endian::native != std::endian::little)
    return gsk_texture_node_new(s.bands[band], &bounds);
  const std::size_t rows = band_rows(band, s.height);
  GskRenderNode* node = gsk_cairo_node_new(&bounds);
  cairo_t* cr = gsk_cairo_node_get_draw_context(node);
  auto* data = static_cast<unsigned char*>(const_cast<void*>(g_bytes_get_data(s.pixels[band], nullptr)));
  cairo_surface_t* image = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(s.width),
                                                               static_cast<int>(rows), static_cast<int>(s.width * 4));
  cairo_surface_set_user_data(image, &kBandPixelsKey, g_bytes_ref(s.pixels[band]),
                              reinterpret_cast<cairo_destroy_func_t>(g_bytes_unref));
  const double scale_x = bounds.size.width / static_cast<double>(s.width);
  const double scale_y = bounds.size.height / static_cast<double>(rows);
  cairo_translate(cr, bounds.origin.x, bounds.origin.y);
  cairo_scale(cr, scale_x, scale_y);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  // From half its size up, bilinear sampling still reads every pixel of the guest's
  // screen, and it paints several times faster than cairo's default filter, whose
  // averaging took 4-5 ms of each frame at two thirds of the size; smaller than half,
  // bilinear would skip pixels (thin strokes of text), so the averaging stays.
  if (scale_x >= 0.5 && scale_y >= 0.5) cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, 0, 0, static_cast<double>(s.width), static_cast<double>(rows));
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  return node;
}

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
  cv::ScreenBandsState& s = bands_state(paintable);
  if (s.width == 0 || s.height == 0) return;
  if (width != s.node_width || height != s.node_height) {
    s.drop_nodes();
    s.node_width = width;
    s.node_height = height;
  }
  const double scale = height / static_cast<double>(s.height);
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    if (!s.bands[i]) continue;
    if (!s.nodes[i]) {
      const double top = static_cast<double>(i * cv::kScreenBandRows) * scale;
      const double rows = static_cast<double>(cv::band_rows(i, s.height)) * scale;
      const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0.0f, static_cast<float>(top), static_cast<float>(width),
                                                        static_cast<float>(rows));
      s.nodes[i] = cv::band_node(s, i, bounds);
    }
    gtk_snapshot_append_node(GTK_SNAPSHOT(snapshot), s.nodes[i]);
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
    s.clear();
    const std::size_t count = (height + kScreenBandRows - 1) / kScreenBandRows;
    s.bands.assign(count, nullptr);
    s.pixels.assign(count, nullptr);
    s.nodes.assign(count, nullptr);
    s.width = width;
    s.height = height;
  }
  for (auto& [i, bytes] : fresh) {
    GdkTexture* texture = gdk_memory_texture_new(static_cast<int>(width), static_cast<int>(band_rows(i, height)),
                                                 GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes, width * 4);
    if (s.bands[i]) g_object_unref(s.bands[i]);
    if (s.pixels[i]) g_bytes_unref(s.pixels[i]);
    if (s.nodes[i]) gsk_render_node_unref(std::exchange(s.nodes[i], nullptr));
    s.bands[i] = texture;
    s.pixels[i] = bytes;  // the reference g_bytes_new gave
  }
  if (resized) gdk_paintable_invalidate_size(paintable);
  if (!fresh.empty()) gdk_paintable_invalidate_contents(paintable);
  return true;
}

void screen_bands_draw_with_cairo(GdkPaintable* paintable, bool cairo) {
  ScreenBandsState& s = bands_state(paintable);
  if (s.cairo_drawn == cairo) return;
  s.cairo_drawn = cairo;
  s.drop_nodes();
  gdk_paintable_invalidate_contents(paintable);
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
