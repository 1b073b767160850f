#include <cairo.h>
#include <gtest/gtest.h>

#include <array>

#include "glyphs/glyphs.hpp"

namespace cv {
namespace {

struct Surface {
  cairo_surface_t* s;
  cairo_t* cr;
  Surface(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(s)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  int alpha(int x, int y) {
    cairo_surface_flush(s);
    return cairo_image_surface_get_data(s)[y * cairo_image_surface_get_stride(s) + x * 4 + 3];
  }
};

Gdk::RGBA red() {
  Gdk::RGBA c;
  c.set_rgba(1, 0, 0, 1);
  return c;
}

TEST(Glyphs, StatusClassOfStates) {
  struct Case {
    const char* state;
    const char* cls;
  } cases[] = {{"done", "ok"},         {"running", "ok"},       {"stuck", "bad"},  {"failed", "bad"},
               {"crashed", "bad"},     {"paused", "warn"},      {"stopped", "off"}, {"cancelled", "off"},
               {"starting", "busy"},   {"", "busy"},            {"Running", "busy"}};
  for (const Case& c : cases) EXPECT_EQ(status_class(c.state), c.cls) << c.state;
}

TEST(Glyphs, DotShapesTellClassesApart) {
  // (class, corner (0,0) filled?, centre (4,4) filled?)
  struct Case {
    const char* cls;
    bool corner;
    bool centre;
  } cases[] = {{"ok", false, true}, {"warn", false, true}, {"bad", true, true}, {"busy", false, false},
               {"off", false, false}};
  for (const Case& c : cases) {
    Surface s(8, 8);
    paint_status_dot_shape(s.cr, c.cls, red());
    EXPECT_EQ(s.alpha(0, 0) > 150, c.corner) << c.cls << " " << s.alpha(0, 0);
    EXPECT_EQ(s.alpha(3, 3) > 200, c.centre) << c.cls << " " << s.alpha(3, 3);
  }
  // A ring draws its band: the pixel at radius ~3 is covered.
  Surface ring(8, 8);
  paint_status_dot_shape(ring.cr, "busy", red());
  EXPECT_GT(ring.alpha(4, 0) + ring.alpha(4, 1), 200);
}

TEST(Glyphs, DrawnGlyphShapes) {
  EXPECT_EQ(glyph_shapes("house:memory").size(), 3u);
  EXPECT_EQ(glyph_shapes("house:processor").size(), 3u);
  EXPECT_TRUE(glyph_shapes("house:unknown").empty());
  // The processor's outer square is stroked along x = 4, its centre left open.
  Surface s(16, 16);
  paint_glyph_shapes(s.cr, glyph_shapes("house:processor"), red());
  EXPECT_GT(s.alpha(3, 8) + s.alpha(4, 8), 200) << s.alpha(3, 8) << " " << s.alpha(4, 8);
  EXPECT_EQ(s.alpha(5, 10), 0);
}

TEST(Glyphs, SparklineRunsThroughItsPoints) {
  Gdk::RGBA accent = red();
  Surface s(40, 12);
  paint_sparkline_shape(s.cr, 40, 12, {{0, 50, 100}, 100}, accent);
  // Line (0,11) → (20,6) → (40,1): on the line opaque-ish, above it nothing, below it the 0.15 area.
  EXPECT_GT(s.alpha(20, 6), 150);
  EXPECT_EQ(s.alpha(10, 3), 0);
  EXPECT_NEAR(s.alpha(30, 10), 38, 3);
  // Too few values or no maximum: only the baseline row.
  for (SparklineData d : {SparklineData{{5}, 10}, SparklineData{{1, 2, 3}, 0}}) {
    Surface b(40, 12);
    paint_sparkline_shape(b.cr, 40, 12, d, accent);
    EXPECT_NEAR(b.alpha(20, 11), 38, 3);
    EXPECT_EQ(b.alpha(20, 8), 0);
  }
}

TEST(Glyphs, UsageChartGuidesAndPoints) {
  Gdk::RGBA fg = red(), accent = red();
  // Guides in a 112-pixel chart: dashed at 0.5 and 56.5, solid at 111.5.
  Surface g(200, 112);
  paint_usage_chart_shape(g.cr, 200, 112, {{{10, 1}}, 1}, fg, accent);  // one point: guides only
  EXPECT_NEAR(g.alpha(1, 0), 31, 2);
  EXPECT_EQ(g.alpha(4, 0), 0);  // dash gap
  EXPECT_NEAR(g.alpha(1, 56), 31, 2);
  EXPECT_NEAR(g.alpha(4, 111), 31, 2);  // solid
  EXPECT_EQ(g.alpha(100, 80), 0);       // no area drawn

  // Age 150 (clamped to the left edge) at value 0, age 30 at twice the max:
  // the line rises from (0, 112) to (150, 0); nothing lies right of x = 150.
  Surface c(200, 112);
  paint_usage_chart_shape(c.cr, 200, 112, {{{150, 0}, {30, 20}}, 10}, fg, accent);
  EXPECT_GT(c.alpha(149, 1), 100);
  EXPECT_EQ(c.alpha(170, 50), 0);
  EXPECT_NEAR(c.alpha(140, 100), 38, 3);
}

TEST(Glyphs, EmblemIsDrawnInItsColour) {
  Surface s(140, 140);
  paint_emblem_shape(s.cr, 140, {0, 0, 1});
  cairo_surface_flush(s.s);
  int covered = 0;
  for (int y = 0; y < 140; ++y)
    for (int x = 0; x < 140; ++x) covered += s.alpha(x, y) > 128;
  EXPECT_GT(covered, 140 * 140 / 8);
  EXPECT_LT(covered, 140 * 140 * 3 / 4);
}

}  // namespace
}  // namespace cv
