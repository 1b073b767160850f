/*
 * Turns SVG path text into absolute move, line, cubic and close segments, and paints those with
 * cairo. PathBuilder reads one command after another through scan_svg_number, resolving relative
 * coordinates, shorthand curves, quadratics and arcs on the way, so the painting side needs to
 * know just four segment kinds. Bad input ends the reading without an error, and the segments
 * finished by then are kept. The paint functions put a path on the context, fill it if asked, then
 * outline it.
 */
#include "svg/svg_path.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace cv {
namespace {

bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void skip_separators(SvgReader& r) {
  while (r.cursor < r.text.size() && is_separator(r.text[r.cursor])) ++r.cursor;
}

// An arc flag is one "0" or "1" character; it needs no separator after it.
bool scan_flag(SvgReader& r, bool& flag) {
  // Flags are read by character because the number scanner would take "01" as a single number;
  // here it gives false, then true.
  skip_separators(r);
  if (r.cursor >= r.text.size()) return false;
  char c = r.text[r.cursor];
  if (c != '0' && c != '1') return false;
  flag = c == '1';
  ++r.cursor;
  return true;
}

struct Point {
  double x = 0, y = 0;
};

// Holds the pen position and the memory of the last command between steps. It is good for one run,
// which moves the segments out.
class PathBuilder {
 public:
  explicit PathBuilder(std::string_view data) : reader_{data, 0} {}

  std::vector<PathSegment> run() {
    while (step()) {
    }
    return std::move(segments_);
  }

 private:
  // Reads one command; false when the reading stops.
  bool step() {
    skip_separators(reader_);
    if (reader_.cursor >= reader_.text.size()) return false;
    char c = reader_.text[reader_.cursor];
    char command;
    // "e" is no path command but may belong to an exponent, so it is left to the number scanner,
    // which refuses a number starting with it.
    if (is_ascii_letter(c) && c != 'e' && c != 'E') {
      command = c;
      ++reader_.cursor;
    } else {
      // Numbers without a letter repeat the last command, except that a move continues as lines:
      // "M0 0 10 10" gives a move to (0, 0) and a line to (10, 10). A close can't repeat: it takes
      // no numbers, so the cursor would stand still and run would never end.
      if (previous_ == 0 || previous_ == 'Z' || previous_ == 'z') return false;
      command = previous_ == 'M' ? 'L' : previous_ == 'm' ? 'l' : previous_;
    }
    bool relative = command >= 'a' && command <= 'z';
    char upper = relative ? static_cast<char>(command - 'a' + 'A') : command;
    // Absolute commands add a zero base, so both forms share the code below.
    Point base = relative ? current_ : Point{};
    switch (upper) {
      case 'M': {
        double n[2];
        if (!numbers(n, 2)) return false;
        Point p{base.x + n[0], base.y + n[1]};
        segments_.push_back(MoveTo{p.x, p.y});
        // The start of the subpath is remembered because a later Z puts the pen back there.
        current_ = start_ = p;
        curve_ = false;
        break;
      }
      case 'L': {
        double n[2];
        if (!numbers(n, 2)) return false;
        line_to({base.x + n[0], base.y + n[1]});
        break;
      }
      case 'H': {
        double n[1];
        if (!numbers(n, 1)) return false;
        line_to({base.x + n[0], current_.y});
        break;
      }
      case 'V': {
        double n[1];
        if (!numbers(n, 1)) return false;
        line_to({current_.x, base.y + n[0]});
        break;
      }
      case 'C': {
        double n[6];
        if (!numbers(n, 6)) return false;
        curve_to({base.x + n[0], base.y + n[1]}, {base.x + n[2], base.y + n[3]}, {base.x + n[4], base.y + n[5]});
        break;
      }
      case 'S': {
        double n[4];
        if (!numbers(n, 4)) return false;
        // Without a cubic just before, the first handle is the pen position. Otherwise it is the
        // last handle mirrored through the pen: pen (10, 0) and handle (10, 10) give (10, -10).
        Point c1 = current_;
        if (curve_ && (previous_ == 'C' || previous_ == 'c' || previous_ == 'S' || previous_ == 's'))
          c1 = {2 * current_.x - control_.x, 2 * current_.y - control_.y};
        curve_to(c1, {base.x + n[0], base.y + n[1]}, {base.x + n[2], base.y + n[3]});
        break;
      }
      case 'Q': {
        double n[4];
        if (!numbers(n, 4)) return false;
        quad_to({base.x + n[0], base.y + n[1]}, {base.x + n[2], base.y + n[3]});
        break;
      }
      case 'T': {
        double n[2];
        if (!numbers(n, 2)) return false;
        // Mirrors the quadratic's own control point, not the cubic handles made from it. In a run
        // of T commands each mirrored point is the basis for the next.
        Point q = current_;
        if (curve_ && (previous_ == 'Q' || previous_ == 'q' || previous_ == 'T' || previous_ == 't'))
          q = {2 * current_.x - control_.x, 2 * current_.y - control_.y};
        quad_to(q, {base.x + n[0], base.y + n[1]});
        break;
      }
      case 'A': {
        double n[3];
        if (!numbers(n, 3)) return false;
        bool large = false, sweep = false;
        if (!scan_flag(reader_, large) || !scan_flag(reader_, sweep)) return false;
        double e[2];
        if (!numbers(e, 2)) return false;
        arc_to(n[0], n[1], n[2], large, sweep, {base.x + e[0], base.y + e[1]});
        break;
      }
      case 'Z':
        segments_.push_back(ClosePath{});
        current_ = start_;
        curve_ = false;
        break;
      default:
        return false;
    }
    // Stores the command as carried out, so after an implied line further numbers are lines too,
    // and the letter's case keeps them relative or absolute.
    previous_ = command;
    return true;
  }

  // Callers return at once on false, before adding a segment, so a command cut short leaves no
  // partial shape.
  bool numbers(double* out, int count) {
    for (int i = 0; i < count; ++i) {
      ScannedNumber n = scan_svg_number(reader_);
      if (!n.found) return false;
      out[i] = n.value;
    }
    return true;
  }

  void line_to(Point p) {
    segments_.push_back(LineTo{p.x, p.y});
    current_ = p;
    curve_ = false;
  }

  void curve_to(Point c1, Point c2, Point p) {
    segments_.push_back(CurveTo{c1.x, c1.y, c2.x, c2.y, p.x, p.y});
    current_ = p;
    control_ = c2;
    curve_ = true;
  }

  // Raises the quadratic to an equal cubic by placing each handle two thirds of the way from an
  // end to q. From (0, 0) by (3, 3) to (6, 0) the handles are (2, 2) and (4, 2).
  void quad_to(Point q, Point p) {
    Point p0 = current_;
    Point c1{p0.x + (q.x - p0.x) * 2.0 / 3.0, p0.y + (q.y - p0.y) * 2.0 / 3.0};
    Point c2{p.x + (q.x - p.x) * 2.0 / 3.0, p.y + (q.y - p.y) * 2.0 / 3.0};
    segments_.push_back(CurveTo{c1.x, c1.y, c2.x, c2.y, p.x, p.y});
    current_ = p;
    control_ = q;
    curve_ = true;
  }

  // Endpoint-to-centre conversion, then at most four cubic pieces.
  void arc_to(double rx, double ry, double angle_deg, bool large, bool sweep, Point p2) {
    Point p1 = current_;
    curve_ = false;
    // Equal ends fix no ellipse, and further down they would make den zero.
    if (p1.x == p2.x && p1.y == p2.y) return;
    if (rx == 0 || ry == 0) {
      line_to(p2);
      return;
    }
    double phi = angle_deg * M_PI / 180.0;
    double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
    // Half the chord, turned into the ellipse's own axes, where the centre is easier to solve for.
    double hx = (p1.x - p2.x) / 2, hy = (p1.y - p2.y) / 2;
    double x1 = cos_phi * hx + sin_phi * hy;
    double y1 = -sin_phi * hx + cos_phi * hy;
    double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    double RX = std::fabs(rx), RY = std::fabs(ry);
    // Radii too small to span the chord grow in proportion until they just do: a chord of 10 with
    // both radii 3 gives lambda 25/9, a factor of 5/3 and radii of 5.
    if (lambda > 1) {
      RX = std::sqrt(lambda) * std::fabs(rx);
      RY = std::sqrt(lambda) * std::fabs(ry);
    }
    double num = RX * RX * RY * RY - RX * RX * y1 * y1 - RY * RY * x1 * x1;
    double den = RX * RX * y1 * y1 + RY * RY * x1 * x1;
    // After such scaling num is about zero and rounding can push it below, where the root would be
    // NaN.
    double co = std::sqrt(std::max(0.0, num / den));
    // Two ellipses pass through both ends; the sign picks the centre that suits the flags.
    if (large == sweep) co = -co;
    double cxp = co * RX * y1 / RY;
    double cyp = -co * RY * x1 / RX;
    double cx = cos_phi * cxp - sin_phi * cyp + (p1.x + p2.x) / 2;
    double cy = sin_phi * cxp + cos_phi * cyp + (p1.y + p2.y) / 2;
    double ux = (x1 - cxp) / RX, uy = (y1 - cyp) / RY;
    double vx = (-x1 - cxp) / RX, vy = (-y1 - cyp) / RY;
    double theta1 = std::atan2(uy, ux);
    double dtheta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    // atan2 gives the short way round with either sign; a full turn is added or taken off so that
    // the direction follows the sweep flag.
    if (sweep && dtheta < 0) dtheta += 2 * M_PI;
    if (!sweep && dtheta > 0) dtheta -= 2 * M_PI;
    // Each piece spans at most a quarter turn, which keeps the cubic close to the ellipse; a half
    // turn takes two.
    int n = static_cast<int>(std::ceil(std::fabs(dtheta) / (M_PI / 2)));
    if (n < 1) n = 1;
    if (n > 4) n = 4;
    double delta = dtheta / n;
    // Handle length as a factor of the derivative, about 0.552 for a quarter turn.
    double k = 4.0 / 3.0 * std::tan(delta / 4);
    auto point = [&](double t) {
      double ex = RX * std::cos(t), ey = RY * std::sin(t);
      return Point{cx + cos_phi * ex - sin_phi * ey, cy + sin_phi * ex + cos_phi * ey};
    };
    auto derivative = [&](double t) {
      double dx = -RX * std::sin(t), dy = RY * std::cos(t);
      return Point{cos_phi * dx - sin_phi * dy, sin_phi * dx + cos_phi * dy};
    };
    double a = theta1;
    for (int i = 0; i < n; ++i) {
      double b = a + delta;
      Point ea = point(a), da = derivative(a), eb = point(b), db = derivative(b);
      segments_.push_back(
          CurveTo{ea.x + k * da.x, ea.y + k * da.y, eb.x - k * db.x, eb.y - k * db.y, eb.x, eb.y});
      a = b;
    }
    // Takes the end as given, not as computed, so rounding doesn't carry into later relative
    // commands.
    current_ = p2;
  }

  SvgReader reader_;
  std::vector<PathSegment> segments_;
  // control_ is the last cubic's second handle or the last quadratic's control point, and counts
  // only while curve_ is true.
  Point current_, start_, control_;
  char previous_ = 0;
  bool curve_ = false;
};

void set_source(cairo_t* cr, std::string_view colour) {
  Rgb c = parse_hex_colour(colour);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

}  // namespace

ScannedNumber scan_svg_number(SvgReader& r) {
  skip_separators(r);
  const std::string_view t = r.text;
  if (r.cursor >= t.size()) return {};
  std::size_t begin = r.cursor;
  std::size_t i = begin;
  if (t[i] == '+' || t[i] == '-') ++i;
  bool seen_point = false;
  // A second point ends the number, as does a sign, so "1.5.5" reads as 1.5 and .5, and "10-5" as
  // 10 and -5.
  while (i < t.size() && (is_digit(t[i]) || (t[i] == '.' && !seen_point))) {
    if (t[i] == '.') seen_point = true;
    ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  // The cursor moves past the scanned text even if that text is then refused.
  r.cursor = i;
  if (i == begin) return {};
  // from_chars rejects a leading "+"; the sign is applied by hand.
  std::string_view body = t.substr(begin, i - begin);
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return {};
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text taken must be the number: '1e' or '1e+' is not one.
  if (end != body.data() + body.size()) {
    if (ec != std::errc::result_out_of_range) return {};
  }
  if (ec == std::errc::invalid_argument) return {};
  if (ec == std::errc::result_out_of_range) {
    // Correctly rounded conversion saturates to infinity or underflows to zero.
    value = std::strtod(std::string(body).c_str(), nullptr);
  }
  return {true, negative ? -value : value};
}

std::vector<PathSegment> parse_svg_path(std::string_view data) { return PathBuilder(data).run(); }

void append_svg_path(cairo_t* cr, const std::vector<PathSegment>& segments) {
  // Drops whatever path the context still held, so earlier shapes aren't painted again.
  cairo_new_path(cr);
  for (const PathSegment& s : segments) {
    if (auto* m = std::get_if<MoveTo>(&s)) {
      cairo_move_to(cr, m->x, m->y);
    } else if (auto* l = std::get_if<LineTo>(&s)) {
      cairo_line_to(cr, l->x, l->y);
    } else if (auto* c = std::get_if<CurveTo>(&s)) {
      cairo_curve_to(cr, c->x1, c->y1, c->x2, c->y2, c->x, c->y);
    } else {
      cairo_close_path(cr);
    }
  }
}

void draw_svg_path(cairo_t* cr, std::string_view data) { append_svg_path(cr, parse_svg_path(data)); }

Rgb parse_hex_colour(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return {};
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Stops beyond 32 bits, which also keeps value from overflowing on long text.
    if (value > 0xffffffffULL) return {};
  }
  // Uses the low 24 bits: "FF102030" gives the same colour as "102030", and "fff" is read as
  // "000fff", not widened to white.
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

void paint_ellipse(cairo_t* cr, std::string_view fill_colour, double sx, double sy, double line_width) {
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_translate(cr, 12, 12);
  cairo_scale(cr, sx, sy);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // Restoring brings back the old scale but keeps the path, so the outline has an even width even
  // when sx and sy differ.
  cairo_restore(cr);
  set_source(cr, fill_colour);
  cairo_fill_preserve(cr);
  set_source(cr, "9aa2ae");
  cairo_set_line_width(cr, line_width);
  cairo_stroke(cr);
}

// Width, cap and join stay set on the context afterwards, as nothing is saved here.
void paint_path(cairo_t* cr, const SvgPath& path, std::optional<std::string_view> fill_colour) {
  path.append_to(cr);
  if (fill_colour) {
    set_source(cr, *fill_colour);
    cairo_fill_preserve(cr);
  }
  set_source(cr, "8a5a24");
  cairo_set_line_width(cr, 0.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Parses the text on each call; for repeated drawing keep an SvgPath and use the other overload.
void paint_path(cairo_t* cr, std::string_view data, std::optional<std::string_view> fill_colour) {
  paint_path(cr, SvgPath(data), fill_colour);
}

}  // namespace cv
