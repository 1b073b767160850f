#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "engine/records/template_def.hpp"
#include "os_logos/os_logos.hpp"
#include "svg/svg_path.hpp"

namespace cv {
namespace {

TEST(OsLogos, CatalogueHoldsEveryEntryOnce) {
  std::set<std::string_view> keys;
  for (const OsLogo& l : OS_LOGOS) {
    EXPECT_TRUE(keys.insert(l.logo_key).second) << l.logo_key;
    if (l.glyph) {
      EXPECT_TRUE(l.path_data.empty()) << l.logo_key;
    } else {
      // A path entry draws something and every path is read to its end.
      EXPECT_FALSE(l.path_data.empty()) << l.logo_key;
      EXPECT_EQ(l.view_width, l.view_height) << l.logo_key;
      std::vector<PathSegment> segments = parse_svg_path(l.path_data);
      EXPECT_GT(segments.size(), 2u) << l.logo_key;
      EXPECT_FALSE(l.logo_colour.empty()) << l.logo_key;
    }
  }
  for (const char* key : {"windows", "macos", "linux", "custom", "disc"}) EXPECT_TRUE(keys.count(key)) << key;
}

TEST(OsLogos, LookupPicksTheEntry) {
  struct Case {
    const char* key;
    const char* template_id;
    const char* expected;
  } cases[] = {
      {"  Windows 11 ", "", "windows"},
      {"ubuntu-mate-24.04", "", "ubuntumate"},
      {"ubuntu", "", "ubuntu"},
      {"suse", "", "suse"},
      {"suse-15", "", "opensuse"},
      {"fedora", "", "fedora"},
      {"fedora-coreos-40", "", "fedoracoreos"},
      {"debian", "macos-vz", "macos"},
      {"debian", "macos", "macos"},
      {"debian", "windows", "windows"},
      {"debian", "Windows", "debian"},  // template compared case-sensitively
      {"", "linux-cloud", "linux"},
      {"", "ubuntu", "custom"},
      {"\xce\x91\xce\x92\xce\x93", "", "custom"},  // non-ASCII only: no words
      {"KUBUNTU", "", "kubuntu"},
      {"\xc2\xa0" "alpine\xe2\x80\x83", "", "alpinelinux"},  // Unicode spaces trimmed
      {"gentoo install-amd64-minimal", "", "gentoo"},
      {"install-amd64-minimal-2024", "", "gentoo"},          // all words of a pattern
      {"amd64 minimal", "", "custom"},
      {"disc", "", "disc"},
      {"pop_os", "", "popos"},  // "_" separates words: pop+os
      {"archlinux", "", "archlinux"},
      {"something-arch", "", "archlinux"},
      {"win", "", "custom"},  // words match whole, never by prefix
  };
  for (const Case& c : cases) EXPECT_EQ(find_os_logo(c.key, c.template_id).logo_key, c.expected) << c.key;
}

TEST(OsLogos, LogoKeyForTemplate) {
  struct Case {
    const char* id;
    std::optional<std::string> family;
    const char* expected;
  } cases[] = {
      {"macos", std::nullopt, "macos"},     {"macos-vz", "linux", "macos"}, {"windows", std::nullopt, "windows"},
      {"linux-cloud", "ubuntu", "linux"},   {"installer-iso", "x", "disc"}, {"custom", "fedora", ""},
      {"ubuntu-24", "ubuntu", "ubuntu"},    {"other", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    TemplateDef t;
    t.id = c.id;
    t.os_family = c.family;
    EXPECT_EQ(logo_key_for_family(t), c.expected) << c.id;
  }
  TemplateDef iso;
  iso.id = "installer-iso";
  EXPECT_EQ(find_os_logo(logo_key_for_family(iso), iso.id).display_name, "Installer or live ISO");
}

struct Surface {
  cairo_surface_t* s;
  cairo_t* cr;
  explicit Surface(int size) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size)), cr(cairo_create(s)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  // Un-premultiplied (r, g, b, a) at a pixel, 0..255.
  std::array<int, 4> at(int x, int y) {
    cairo_surface_flush(s);
    unsigned char* p = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
    int a = p[3];
    auto un = [a](int v) { return a == 0 ? 0 : (v * 255 + a / 2) / a; };
    return {un(p[2]), un(p[1]), un(p[0]), a};
  }
};

const OsLogo& entry(std::string_view key) {
  for (const OsLogo& l : OS_LOGOS)
    if (l.logo_key == key) return l;
  ADD_FAILURE() << key;
  return OS_LOGOS[0];
}

TEST(OsLogos, TileColourAndBorder) {
  // Drawn 20 times larger, the 0.5 border on the outline inset by 0.25 covers
  // device columns 0..10, and columns 0..4 lie outside the fill: only the border.
  auto border = [](const OsLogo& logo, bool dark) {
    Surface s(800);
    cairo_scale(s.cr, 20, 20);
    paint_logo_tile(s.cr, logo, dark, 40);
    return s.at(2, 400);
  };
  const OsLogo& mx = entry("mxlinux");   // dark tile
  const OsLogo& linux = entry("linux");  // light tile
  struct Case {
    const OsLogo* logo;
    bool dark;
    int grey;
    int alpha;
  } cases[] = {
      {&mx, true, 255, 46},    // white at 0.18
      {&mx, false, 0, 31},     // black at 0.12
      {&linux, true, 0, 41},   // black at 0.16 in both styles
      {&linux, false, 0, 41},
      {&entry("ubuntu"), true, 0, 31},  // no dark_tile: black at 0.12 even in dark style
  };
  for (const Case& c : cases) {
    auto px = border(*c.logo, c.dark);
    EXPECT_NEAR(px[0], c.grey, 3) << c.logo->logo_key << " dark=" << c.dark;
    EXPECT_NEAR(px[3], c.alpha, 1) << c.logo->logo_key << " dark=" << c.dark;
  }

  // Fill: at 70 % of the height and below the tile is its colour; above, lighter.
  const OsLogo& ubuntu = entry("ubuntu");
  Surface s(100);
  paint_logo_tile(s.cr, ubuntu, false, 100);
  auto low = s.at(50, 95), high = s.at(50, 3);
  EXPECT_NEAR(low[0], 0xE9, 2);
  EXPECT_NEAR(low[1], 0x54, 2);
  EXPECT_NEAR(low[2], 0x20, 2);
  EXPECT_GT(high[1], low[1] + 20);
  // Corners outside the rounded outline stay empty.
  EXPECT_EQ(s.at(0, 0)[3], 0);
}

TEST(OsLogos, CornerRadiusFollowsSize) {
  // At size 40 the radius is 9.6: a pixel at (2, 2) is outside the arc, one at (5, 5) inside.
  Surface s(40);
  paint_logo_tile(s.cr, entry("windows"), false, 40);
  EXPECT_EQ(s.at(1, 1)[3], 0);
  EXPECT_EQ(s.at(5, 5)[3], 255);
  Surface t(16);  // radius 3.84
  paint_logo_tile(t.cr, entry("windows"), false, 16);
  EXPECT_EQ(t.at(0, 0)[3], 0);
  EXPECT_EQ(t.at(2, 2)[3], 255);
}

TEST(OsLogos, WindowsGlyphIsFourWhiteSquares) {
  Surface s(64);
  paint_logo_tile(s.cr, entry("windows"), false, 64);
  // The glyph spans 32 px centred: squares at 16..30 and 33..47, a gap at 31-32.
  EXPECT_EQ(s.at(22, 22), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(s.at(40, 40), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_LT(s.at(32, 22)[0], 100);  // the gap shows the blue tile
}

TEST(OsLogos, SheetsAreWritten) {
  gchar* dir = g_dir_make_tmp("os-sheet-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  std::string out = std::string(dir) + "/nested/sheets";
  auto saved = render_os_logo_sheets(out);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved.value().size(), 2u);
  EXPECT_EQ(saved.value()[0], out + "/os-tiles-linux-light.png");
  EXPECT_EQ(saved.value()[1], out + "/os-tiles-linux-dark.png");
  for (const std::string& path : saved.value()) {
    GdkTexture* t = gdk_texture_new_from_filename(path.c_str(), nullptr);
    ASSERT_NE(t, nullptr) << path;
    EXPECT_EQ(gdk_texture_get_width(t), 2240);
    EXPECT_EQ(gdk_texture_get_height(t), 3080);
    g_object_unref(t);
  }
  // Keep a copy for looking at when asked.
  if (const char* keep = std::getenv("CORRIVAN_KEEP_OS_SHEET")) render_os_logo_sheets(keep);
  for (const std::string& path : saved.value()) g_remove(path.c_str());
  g_rmdir(out.c_str());
  g_rmdir((std::string(dir) + "/nested").c_str());
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace
}  // namespace cv
