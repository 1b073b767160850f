/*
 * Checks how SVG path data is read and drawn by letting cairo record the result. Path text goes
 * through the drawing code into a small image context, the recorded path is copied back, and its
 * text form is compared with a table of expected strings. Arcs are compared by coordinates within
 * a tolerance instead, since their curve pieces are computed. Further tests look at the parsed
 * segments, the number scanner and the colour reader directly. The last one paints and then
 * inspects the matrix, the current path and one pixel.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "svg/svg_path.hpp"

namespace cv {
namespace {

// What reached cairo, read back with cairo_copy_path: (type, points...).
struct Op {
  char type;  // 'M', 'L', 'C', 'Z'
  // M and L hold one x, y pair and Z holds none. C holds two control points and then the end
  // point, so its end is pts[4], pts[5].
  std::vector<double> pts;
};

std::vector<Op> replayed(const std::string& data) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
  cairo_t* cr = cairo_create(s);
  // Were this point to survive, the "no_command_first" case would read "M 99.00 99.00;" instead of
  // an empty string.
  cairo_move_to(cr, 99, 99);  // draw_svg_path must start a new path
  draw_svg_path(cr, data);
  cairo_path_t* path = cairo_copy_path(cr);
  std::vector<Op> ops;
  // The length counts the header element as well as its points, so a curve takes four elements and
  // its points are d[1] to d[3].
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t* d = &path->data[i];
    switch (d->header.type) {
      case CAIRO_PATH_MOVE_TO: ops.push_back({'M', {d[1].point.x, d[1].point.y}}); break;
      case CAIRO_PATH_LINE_TO: ops.push_back({'L', {d[1].point.x, d[1].point.y}}); break;
      case CAIRO_PATH_CURVE_TO:
        ops.push_back({'C', {d[1].point.x, d[1].point.y, d[2].point.x, d[2].point.y, d[3].point.x, d[3].point.y}});
        break;
      case CAIRO_PATH_CLOSE_PATH: ops.push_back({'Z', {}}); break;
    }
  }
  // The ops hold copies of the coordinates, so the path, which the caller of cairo_copy_path owns,
  // can go before they are returned.
  cairo_path_destroy(path);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return ops;
}

std::string describe(const std::vector<Op>& ops) {
  std::string out;
  for (const Op& op : ops) {
    out += op.type;
    for (double v : op.pts) {
      char buf[32];
      // Adding 0.0 turns negative zero into plain zero, which would otherwise print as "-0.00" and
      // fail the text comparison.
      std::snprintf(buf, sizeof buf, " %.2f", v + 0.0);
      out += buf;
    }
    out += ';';
  }
  return out;
}

// Rows with broken data expect what was read before the fault to stay: "M0 0 L5" lacks a y, yet
// its move still reaches cairo.
struct Case {
  const char* name;
  const char* data;
  const char* expected;  // describe() of what reaches cairo
};

// cairo closes a path by adding a move to the subpath start after the close.
const Case kCases[] = {
    {"implicit_line_after_move", "M10 20 30 40", "M 10.00 20.00;L 30.00 40.00;"},
    {"relative_implicit_line", "m10 20 30 40", "M 10.00 20.00;L 40.00 60.00;"},
    {"separator_runs", "M0 0L10,,,10", "M 0.00 0.00;L 10.00 10.00;"},
    {"sign_starts_number", "M0 0L1-2", "M 0.00 0.00;L 1.00 -2.00;"},
    {"second_point_starts_number", "M0 0L.5.5", "M 0.00 0.00;L 0.50 0.50;"},
    {"exponents", "M0 0L1e1 2E-1", "M 0.00 0.00;L 10.00 0.20;"},
    {"no_command_first", "10 10 L5 5", ""},
    {"missing_number", "M0 0 L5", "M 0.00 0.00;"},
    {"unknown_letter", "M0 0 X 5 5", "M 0.00 0.00;"},
    {"number_after_close", "M0 0 L1 1 Z 5 5", "M 0.00 0.00;L 1.00 1.00;Z;M 0.00 0.00;"},
    {"exponent_without_digits", "M0 0 L1e 5", "M 0.00 0.00;"},
    {"lone_sign", "M0 0 L- 5", "M 0.00 0.00;"},
    {"horizontal_vertical", "M1 2H5V7h-1v-2", "M 1.00 2.00;L 5.00 2.00;L 5.00 7.00;L 4.00 7.00;L 4.00 5.00;"},
    {"smooth_reflects_cubic", "M0 0 C1 1 2 2 3 3 S5 5 6 6",
     "M 0.00 0.00;C 1.00 1.00 2.00 2.00 3.00 3.00;C 4.00 4.00 5.00 5.00 6.00 6.00;"},
    {"smooth_after_line", "M0 0 L3 3 S5 5 6 6", "M 0.00 0.00;L 3.00 3.00;C 3.00 3.00 5.00 5.00 6.00 6.00;"},
    // T reflects Q's control (1,1) about (2,0): (3,-1); cubic controls from 2/3 rule.
    {"smooth_quadratic", "M0 0 Q1 1 2 0 T4 0",
     "M 0.00 0.00;C 0.67 0.67 1.33 0.67 2.00 0.00;C 2.67 -0.67 3.33 -0.67 4.00 0.00;"},
    {"relative_curve", "M1 1c1 1 2 2 3 3", "M 1.00 1.00;C 2.00 2.00 3.00 3.00 4.00 4.00;"},
    {"arc_to_same_point", "M0 0 A5 5 0 0 0 0 0", "M 0.00 0.00;"},
    {"arc_zero_radius", "M0 0 A0 5 0 0 1 10 0", "M 0.00 0.00;L 10.00 0.00;"},
    {"arc_bad_flag", "M0 0 A5 5 0 2 1 10 0", "M 0.00 0.00;"},
    {"close_returns_to_start", "M2 2 L5 2 Z l1 1", "M 2.00 2.00;L 5.00 2.00;Z;M 2.00 2.00;L 3.00 3.00;"},
    {"non_ascii_stops", "M0 0 L1 1 \xc3\xa9 2 2", "M 0.00 0.00;L 1.00 1.00;"},
};

TEST(SvgPath, ReadsCommandsAsTheTableSays) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const Case& c : kCases) EXPECT_EQ(describe(replayed(c.data)), c.expected) << c.name;
}

// Both halves of the circle end on the rim at radius 5 about (5, 0).
void expect_half_circle(const std::vector<Op>& ops, const char* what) {
  // One move and two curves. A wrong count leaves this helper before the indexing below, while the
  // calling test goes on.
  ASSERT_EQ(ops.size(), 3u) << what;
  EXPECT_EQ(ops[1].type, 'C') << what;
  EXPECT_EQ(ops[2].type, 'C') << what;
  EXPECT_NEAR(ops[1].pts[4], 5, 1e-2) << what;
  // The first piece ends at (5, 5) or (5, -5); the absolute value accepts either sweep direction.
  EXPECT_NEAR(std::fabs(ops[1].pts[5]), 5, 1e-2) << what;
  EXPECT_NEAR(ops[2].pts[4], 10, 1e-2) << what;
  EXPECT_NEAR(ops[2].pts[5], 0, 1e-2) << what;
  // Control points of a quarter circle lie at distance 5 * 4/3 * tan(pi/8) along the tangent.
  const double k = 5 * 4.0 / 3.0 * std::tan(M_PI / 8);
  // k is about 2.76. The circle's tangent at (0, 0) is vertical, so the whole distance shows in
  // the first control point's y.
  EXPECT_NEAR(std::fabs(ops[1].pts[1]), k, 1e-2) << what;
}

TEST(SvgPath, ArcsBecomeCubicPieces) {
  expect_half_circle(replayed("M0 0 A5 5 0 0 1 10 0"), "radius 5");
  // A circle of radius 1 cannot span a chord of 10, so the radii grow to 5 and give the same half
  // circle.
  expect_half_circle(replayed("M0 0 A1 1 0 0 1 10 0"), "radii scaled up");
  // Each flag is a single digit, so "0110" reads as flag 0, flag 1 and x = 10.
  expect_half_circle(replayed("M0 0 A5 5 0 0110 0"), "flags need no separator");
  // Sweep 1 in y-down space runs through the top (negative y).
  EXPECT_LT(replayed("M0 0 A5 5 0 0 1 10 0")[1].pts[5], 0);
  EXPECT_GT(replayed("M0 0 A5 5 0 0 0 10 0")[1].pts[5], 0);
  // Large arc of a small circle: more than half, so three or four pieces.
  auto large = replayed("M0 0 A6 6 0 1 1 10 0");
  // The count includes the leading move. A chord of 10 on radius 6 cuts off about 113 degrees,
  // which leaves about 247 for the large arc: at least three pieces of up to 90.
  EXPECT_GE(large.size(), 4u);
  EXPECT_NEAR(large.back().pts[4], 10, 1e-2);
  // The point after an arc is the given end point, for relative commands.
  auto after = replayed("M0 0 a5 5 0 0 1 10 0 l1 0");
  // The tight tolerance matters: an end point taken from the rounded arc calculation could drift
  // and shift each relative command after it.
  EXPECT_NEAR(after.back().pts[0], 11, 1e-12);
}

TEST(SvgPath, ParsedOnceReplaysTheSame) {
  const char* data = "M3 4q2 -2 4 0t4 0a2 3 30 1 0 -4 4z";
  SvgPath path(data);
  EXPECT_EQ(path.segments(), parse_svg_path(data));
  // Stops the test here if nothing was parsed, since back() on an empty list is undefined.
  ASSERT_FALSE(path.segments().empty());
  EXPECT_TRUE(std::holds_alternative<ClosePath>(path.segments().back()));
}

TEST(SvgPath, NumberScanner) {
  struct NumberCase {
    const char* text;
    bool found;
    double value;
    // Where the scan must stop, checked for failures too: "1e" finds no number but still moves to
    // 2, while "x" stays at 0.
    std::size_t cursor;
  } cases[] = {
      {"  ,12.5", true, 12.5, 7}, {"-3", true, -3, 2},      {"+.5", true, 0.5, 3},   {"0.5.5", true, 0.5, 3},
      {"1e3x", true, 1000, 3},    {"1E+2", true, 100, 4},   {"1e", false, 0, 2},     {"1e+", false, 0, 3},
      {".", false, 0, 1},         {"-", false, 0, 1},       {"", false, 0, 0},       {"  ", false, 0, 2},
      {"x", false, 0, 0},         {"10-5", true, 10, 2},
  };
  for (const auto& c : cases) {
    SvgReader r{c.text, 0};
    ScannedNumber n = scan_svg_number(r);
    EXPECT_EQ(n.found, c.found) << c.text;
    if (c.found) {
      EXPECT_DOUBLE_EQ(n.value, c.value) << c.text;
    }
    EXPECT_EQ(r.cursor, c.cursor) << c.text;
  }
}

TEST(SvgPath, HexColours) {
  struct ColourCase {
    const char* text;
    // Rows with {} expect a value-initialised Rgb for text that gives no colour.
    Rgb expected;
  } cases[] = {
      {"#ff8000", {1, 128 / 255.0, 0}}, {"ff8000", {1, 128 / 255.0, 0}}, {"##0000FF", {0, 0, 1}},
      {"zz0000", {}},                   {"", {}},                         {"#", {}},
      {"+", {}},                        {"-12", {}},                      {"1ffffff", {1, 1, 1}},  // bits above 23 ignored
      {"100000000", {}},                // does not fit 32 bits
  };
  for (const auto& c : cases) {
    Rgb got = parse_hex_colour(c.text);
    EXPECT_NEAR(got.r, c.expected.r, 1e-12) << c.text;
    EXPECT_NEAR(got.g, c.expected.g, 1e-12) << c.text;
    EXPECT_NEAR(got.b, c.expected.b, 1e-12) << c.text;
  }
}

TEST(SvgPath, FillAndStrokeHelpersLeaveStateClean) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 24);
  cairo_t* cr = cairo_create(s);
  cairo_matrix_t before, after;
  cairo_get_matrix(cr, &before);
  paint_ellipse(cr, "ff0000", 6, 4, 1);
  cairo_get_matrix(cr, &after);
  // A bitwise comparison, so undoing the scaling with inexact arithmetic would not pass.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  cairo_path_t* p = cairo_copy_path(cr);
  // A path left behind would become part of whatever the next caller fills or strokes.
  EXPECT_EQ(p->num_data, 0);
  cairo_path_destroy(p);
  // cairo may hold back drawing, so the surface must be flushed before its bytes are read
  // directly.
  cairo_surface_flush(s);
  // Centre pixel is the opaque fill colour (ARGB32 little-endian: B G R A).
  unsigned char* px = cairo_image_surface_get_data(s) + 12 * cairo_image_surface_get_stride(s) + 12 * 4;
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[3], 255);
  // Only the leftover path is checked for this call, not its pixels.
  paint_path(cr, "M2 2h4v4h-4z", std::nullopt);
  p = cairo_copy_path(cr);
  EXPECT_EQ(p->num_data, 0);
  cairo_path_destroy(p);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace
}  // namespace cv
