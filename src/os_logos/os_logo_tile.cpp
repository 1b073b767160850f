/*
 * Paints one square logo tile with cairo: a rounded gradient background, a thin border, then the
 * logo scaled into place. A logo is either a catalogue path fitted from its view box or a glyph
 * drawn by code on a 16 or 24 unit grid. Parsed paths stay in static storage, so later draws reuse
 * them. The helpers share the context's current path, so each shape has to be filled or stroked
 * before the next one begins.
 */
#include <cmath>

#include "os_logos/os_logos.hpp"
#include "svg/svg_path.hpp"

namespace cv {
namespace {

void set_hex_source(cairo_t* cr, std::string_view colour) {
  Rgb c = parse_hex_colour(colour);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// Every catalogue path, read once: a grid of hundreds of tiles redraws without
// reading text again.
const SvgPath& logo_path(const OsLogo& logo) {
  // Built on the first call for the whole catalogue, in the same order as OS_LOGOS, so one index
  // serves both arrays.
  static const std::array<SvgPath, kOsLogoCount> parsed = [] {
    std::array<SvgPath, kOsLogoCount> out;
    for (std::size_t i = 0; i < kOsLogoCount; ++i) out[i] = SvgPath(OS_LOGOS[i].path_data);
    return out;
  }();
  std::size_t index = static_cast<std::size_t>(&logo - OS_LOGOS.data());
  if (index < kOsLogoCount) return parsed[index];
  // An entry from outside the catalogue (tests): read it for this draw.
  thread_local SvgPath scratch;
  // The returned reference holds this entry until the next one from outside is read on the same
  // thread, so use it at once.
  scratch = SvgPath(logo.path_data);
  return scratch;
}

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry, std::string_view colour) {
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The path is not part of the saved state: the stretched unit circle survives the restore, while
  // the scale is undone. Both radii must be non-zero, as cairo can't use a scale of zero.
  cairo_restore(cr);
  set_hex_source(cr, colour);
  cairo_fill(cr);
}

// Adds to the path without painting it. The new sub-path stops cairo from drawing a line from an
// earlier point to the first arc; the straight sides come from cairo joining each arc to the next.
void rounded_square(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void glyph_windows(cairo_t* cr) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Two panes per axis on a 16 unit grid, each 7.147 wide (7.467 - 0.32 and 15.68 - 8.533), with a
  // gap of 1.066 between them and a margin of 0.32 outside.
  const double a = 0.32, b = 7.467, c = 8.533, d = 15.68;
  cairo_rectangle(cr, a, a, b - a, b - a);
  cairo_rectangle(cr, c, a, d - c, b - a);
  cairo_rectangle(cr, a, c, b - a, d - c);
  cairo_rectangle(cr, c, c, d - c, d - c);
  cairo_fill(cr);
}

void glyph_macos(cairo_t* cr) {
  cairo_new_path(cr);
  rounded_square(cr, 2, 4, 22, 20, 2.4);
  set_hex_source(cr, "2c2c2e");
  // Keeps the outline for the white stroke below, which straddles it: 0.85 units fall on either
  // side.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 1.7);
  cairo_stroke(cr);
  ellipse(cr, 5.7, 7.1, 1.45, 1.45, "ff5f57");
  ellipse(cr, 9.6, 7.1, 1.45, 1.45, "febc2e");
  ellipse(cr, 13.5, 7.1, 1.45, 1.45, "28c840");
}

void glyph_linux(cairo_t* cr) {
  static const SvgPath body(
      "M12 2.4c-2.9 0-4.5 2.3-4.5 5.1 0 1.6-.8 2.8-1.9 4.3-1.4 1.9-2.1 3.6-2.1 5.4 0 2.8 3.4 4.4 8.5 4.4s8.5-1.6 "
      "8.5-4.4c0-1.8-.7-3.5-2.1-5.4-1.1-1.5-1.9-2.7-1.9-4.3 0-2.8-1.6-5.1-4.5-5.1z");
  static const SvgPath beak("M10.2 9.2c.6-.5 3-.5 3.6 0-.4.9-1.1 1.5-1.8 1.5s-1.4-.6-1.8-1.5z");
  // Later shapes cover earlier ones, so the order matters: body, belly, eyes, pupils, beak, feet.
  body.append_to(cr);
  set_hex_source(cr, "1d1d1f");
  cairo_fill(cr);
  ellipse(cr, 12, 15.6, 4.3, 5.6, "ffffff");
  ellipse(cr, 10.3, 6.9, 1.15, 1.45, "ffffff");
  ellipse(cr, 13.7, 6.9, 1.15, 1.45, "ffffff");
  ellipse(cr, 10.6, 7.1, 0.55, 0.55, "111111");
  ellipse(cr, 13.4, 7.1, 0.55, 0.55, "111111");
  beak.append_to(cr);
  set_hex_source(cr, "f6b40e");
  cairo_fill(cr);
  ellipse(cr, 8.4, 21.3, 2.6, 1.15, "f6b40e");
  ellipse(cr, 15.6, 21.3, 2.6, 1.15, "f6b40e");
}

void glyph_disc(cairo_t* cr) {
  static const std::array<SvgPath, 6> slices = [] {
    // Six points 60 degrees apart on a circle of radius 9.5 around (12, 12), with the first
    // repeated so that slice 5 can end at rim[6]. The second point is 12 + 9.5 * sin 60° = 20.23
    // across and 12 - 9.5 * cos 60° = 7.25 down.
    const double rim[7][2] = {{12, 2.5}, {20.23, 7.25}, {20.23, 16.75}, {12, 21.5},
                              {3.77, 16.75}, {3.77, 7.25}, {12, 2.5}};
    std::array<SvgPath, 6> out;
    for (int i = 0; i < 6; ++i) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "M12 12L%.2f %.2fA9.5 9.5 0 0 1 %.2f %.2fZ", rim[i][0], rim[i][1], rim[i + 1][0],
                    rim[i + 1][1]);
      out[static_cast<std::size_t>(i)] = SvgPath(buf);
    }
    return out;
  }();
  static const char* const colours[6] = {"ffd36e", "8be0ff", "c7a4ff", "ffd36e", "8be0ff", "ff9ad5"};
  paint_ellipse(cr, "cfd4dc", 9.5, 9.5, 0.6);
  for (std::size_t i = 0; i < 6; ++i) {
    slices[i].append_to(cr);
    Rgb c = parse_hex_colour(colours[i]);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.6);
    cairo_fill(cr);
  }
  paint_ellipse(cr, "e9ecf1", 3.6, 3.6, 0.6);
  paint_ellipse(cr, "f4f5f7", 1.4, 1.4, 0.5);
}

void glyph_box(cairo_t* cr) {
  static const SvgPath top("M12 3.2L20.5 7.6L12 12L3.5 7.6Z");
  static const SvgPath left("M3.5 7.6L12 12L12 21.2L3.5 16.8Z");
  static const SvgPath right("M20.5 7.6L12 12L12 21.2L20.5 16.8Z");
  paint_path(cr, top, "e7b977");
  paint_path(cr, left, "cf9650");
  paint_path(cr, right, "b9803d");
  cairo_new_path(cr);
  // The tape runs between the midpoints of two opposite edges of the top face: (12, 3.2) to (3.5,
  // 7.6) has its middle at (7.75, 5.4). If the face moves, these points must follow.
  cairo_move_to(cr, 7.75, 5.4);
  cairo_line_to(cr, 16.25, 9.8);
  set_hex_source(cr, "f6e2b8");
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

}  // namespace

void paint_logo_tile(cairo_t* cr, const OsLogo& logo, bool dark, double s) {
  // The outline is inset by 0.25, half the border's width, so the stroke stays inside the tile.
  // The radius is normally 0.24 of the side, 15.36 for 64; the second limit takes over for sides
  // below about 0.96, where the corners would otherwise overlap.
  const double r = std::min(0.24 * s, 0.5 * (s - 0.5));
  cairo_new_path(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - 0.25 - r, r + 0.25, r, -M_PI / 2, 0);
  cairo_arc(cr, s - 0.25 - r, s - 0.25 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r + 0.25, s - 0.25 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 0.25, r + 0.25, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);

  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, s);
  if (logo.light_tile) {
    Rgb end = parse_hex_colour("E4E6EB");
    cairo_pattern_add_color_stop_rgb(gradient, 0, 1, 1, 1);
    // The last stop's colour carries on to the bottom edge, so the lowest 30% of the tile is flat.
    cairo_pattern_add_color_stop_rgb(gradient, 0.7, end.r, end.g, end.b);
  } else {
    Rgb c = parse_hex_colour(logo.tile_colour);
    // Moves a channel 22% of the way to white: 0.5 becomes 0.61, and 1 stays 1.
    auto lighten = [](double v) { return v + (1 - v) * 0.22; };
    cairo_pattern_add_color_stop_rgb(gradient, 0, lighten(c.r), lighten(c.g), lighten(c.b));
    cairo_pattern_add_color_stop_rgb(gradient, 0.7, c.r, c.g, c.b);
  }
  cairo_set_source(cr, gradient);
  cairo_fill_preserve(cr);
  // The context holds its own reference to the source, so this gives up just the one from the
  // creation.
  cairo_pattern_destroy(gradient);

  // A dark tile on a dark page gets a pale border, as a black one would hardly show.
  if (dark && logo.dark_tile) cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
  else cairo_set_source_rgba(cr, 0, 0, 0, logo.light_tile ? 0.16 : 0.12);
  cairo_set_line_width(cr, 0.5);
  cairo_stroke(cr);

  cairo_save(cr);
  if (!logo.glyph) {
    // The width sets the scale on both axes, so the path keeps its proportions. Scaling comes
    // first so that the shift is in view box units: with a width of 24 and a side of 48, one unit
    // becomes 2 pixels and (view_x, view_y) lands on the tile's corner.
    cairo_scale(cr, s / logo.view_width, s / logo.view_width);
    cairo_translate(cr, -logo.view_x, -logo.view_y);
    logo_path(logo).append_to(cr);
    set_hex_source(cr, logo.logo_colour);
    if (logo.stroke_width > 0) {
      // Measured in view box units, as the scale above is still in force, so strokes grow with the
      // tile.
      cairo_set_line_width(cr, logo.stroke_width);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
    } else {
      // Under this rule an inner outline leaves a hole when it runs in the opposite direction to
      // the outer one.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_fill(cr);
    }
  } else if (*logo.glyph == "windows") {
    // Half the side, centred: for 64 the glyph is 32 wide, starts at 16 and has a scale of 2 on
    // its 16 unit grid.
    double w = 0.5 * s;
    cairo_translate(cr, (s - w) / 2, (s - w) / 2);
    cairo_scale(cr, w / 16, w / 16);
    glyph_windows(cr);
  } else {
    std::string_view g = *logo.glyph;
    // The share of the side that each glyph takes. Names not listed, "custom" among them, get 0.70
    // and the box, so a new glyph needs a branch both here and below.
    double f = g == "macos" ? 0.68 : g == "linux" ? 0.74 : g == "disc" ? 0.72 : 0.70;
    double w = f * s;
    cairo_translate(cr, (s - w) / 2, (s - w) / 2);
    cairo_scale(cr, w / 24, w / 24);
    if (g == "macos") glyph_macos(cr);
    else if (g == "linux") glyph_linux(cr);
    else if (g == "disc") glyph_disc(cr);
    else glyph_box(cr);
  }
  cairo_restore(cr);
  cairo_new_path(cr);
}

}  // namespace cv
