#pragma once
// Reader and painter of SVG path data. Pure cairo, no GTK: logos, glyphs and the
// emblem are drawn from path text the program carries.

#include <cairo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv {

struct MoveTo {
  double x, y;
  bool operator==(const MoveTo&) const = default;
};
struct LineTo {
  double x, y;
  bool operator==(const LineTo&) const = default;
};
struct CurveTo {
  double x1, y1, x2, y2, x, y;
  bool operator==(const CurveTo&) const = default;
};
struct ClosePath {
  bool operator==(const ClosePath&) const = default;
};
using PathSegment = std::variant<MoveTo, LineTo, CurveTo, ClosePath>;

// Cursor over path text, as the number scanner sees it.
struct SvgReader {
  std::string_view text;
  std::size_t cursor = 0;
};

struct ScannedNumber {
  bool found = false;
  double value = 0;
};

// Reads one number at the cursor (separators skipped first) and advances past it.
ScannedNumber scan_svg_number(SvgReader& reader);

// Reads path text into segments; the reading stops at the first unusable token and
// keeps everything before it.
std::vector<PathSegment> parse_svg_path(std::string_view data);

// Starts a new path on `cr` and appends the segments (no fill, no stroke).
void append_svg_path(cairo_t* cr, const std::vector<PathSegment>& segments);

// Path text read once, replayed on every draw.
class SvgPath {
 public:
  SvgPath() = default;
  explicit SvgPath(std::string_view data) : segments_(parse_svg_path(data)) {}
  const std::vector<PathSegment>& segments() const { return segments_; }
  void append_to(cairo_t* cr) const { append_svg_path(cr, segments_); }

 private:
  std::vector<PathSegment> segments_;
};

// parse_svg_path + append_svg_path, for one-off data.
void draw_svg_path(cairo_t* cr, std::string_view data);

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "RRGGBB" (leading "#" skipped); unreadable text gives black.
Rgb parse_hex_colour(std::string_view text);

// Filled ellipse about (12, 12) of a 24-unit box, outlined in "9aa2ae".
void paint_ellipse(cairo_t* cr, std::string_view fill_colour, double sx, double sy, double line_width);

// The path filled with the colour when given, outlined in "8a5a24".
void paint_path(cairo_t* cr, const SvgPath& path, std::optional<std::string_view> fill_colour);
void paint_path(cairo_t* cr, std::string_view data, std::optional<std::string_view> fill_colour);

}  // namespace cv
