/*
 * Draws status dots, icon glyphs, the emblem and usage charts with cairo. Draw functions installed
 * on the areas call painters that take a widget; apart from the emblem's, whose colour is given,
 * these look up style colours on each draw and pass them to shape painters that need just a cairo
 * context. Chart data sits in a shared cell: attaching binds the cell to an area, and
 * set_graph_data then changes it in place and queues a redraw.
 */
#include "glyphs/glyphs.hpp"

#include <cmath>
#include <map>

#include <gtkmm.h>

namespace cv {
namespace {

// Channels are passed on unscaled, so they are expected to lie in 0 to 1 already.
Gdk::RGBA to_rgba(const Rgb& c) {
  Gdk::RGBA rgba;
  rgba.set_rgba(c.r, c.g, c.b, 1.0);
  return rgba;
}

void set_source(cairo_t* cr, const Gdk::RGBA& c) {
  cairo_set_source_rgba(cr, c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
}
// Here the given alpha replaces the colour's own, which lets one accent serve both a faint fill
// and a full line.
void set_source(cairo_t* cr, const Gdk::RGBA& c, double alpha) {
  cairo_set_source_rgba(cr, c.get_red(), c.get_green(), c.get_blue(), alpha);
}

void rounded_rect_path(cairo_t* cr, const RoundedRect& r) {
  // Limits the radius to half the shorter side so that opposite corners cannot overlap: a radius
  // of 6 in an 8 x 4 box becomes 2.
  double rr = std::min({r.radius, r.width / 2, r.height / 2});
  // Starts without a current point; otherwise the first arc would be joined by a line to whatever
  // was drawn before. The straight sides need no calls, because cairo_arc links each arc to the
  // end of the previous one.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - rr, r.y + rr, rr, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - rr, r.y + r.height - rr, rr, 0, M_PI / 2);
  cairo_arc(cr, r.x + rr, r.y + r.height - rr, rr, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + rr, r.y + rr, rr, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

const std::map<std::string, std::vector<GlyphShape>, std::less<>>& glyph_table() {
  // Built on first use and kept, so references into it stay valid. std::less<> lets a string_view
  // be looked up without making a string. Coordinates run from 2 to 14 and are not scaled when
  // painted.
  static const std::map<std::string, std::vector<GlyphShape>, std::less<>> table = {
      {"house:memory",
       {RoundedRect{2, 4, 12, 6.5, 1}, SvgPath("M5 6.5v1.5M8 6.5v1.5M11 6.5v1.5"),
        SvgPath("M4 10.5v2M6.67 10.5v2M9.33 10.5v2M12 10.5v2")}},
      {"house:firmware",
       {RoundedRect{4, 3, 8, 10, 1.5}, SvgPath("M2 5.5h2M2 8h2M2 10.5h2M12 5.5h2M12 8h2M12 10.5h2"),
        SvgPath("M6.5 6h3")}},
      {"house:processor",
       {RoundedRect{4, 4, 8, 8, 1.5}, RoundedRect{6.5, 6.5, 3, 3, 0.5},
        SvgPath("M6.5 2v2M9.5 2v2M6.5 12v2M9.5 12v2M2 6.5h2M2 9.5h2M12 6.5h2M12 9.5h2")}},
      {"house:port-forward",
       {RoundedRect{10, 4.5, 4, 7, 1}, SvgPath("M2 8h6.5"), SvgPath("m6.5 6 2 2-2 2")}},
  };
  return table;
}

// The emblem: a rounded screen with a stand and a play mark inside, in one colour.
// Drawn on a 360-unit square; the screen is a ring so the mark reads at 14 px.
const SvgPath& emblem_frame() {
  // The outer outline and the stand run clockwise, the inner outline counter-clockwise. Under the
  // winding rule the opposite directions cancel, which leaves the screen open; reversing one
  // outline would fill it in.
  static const SvgPath p(
      "M70 40h220a50 50 0 0 1 50 50v140a50 50 0 0 1-50 50H70a50 50 0 0 1-50-50V90a50 50 0 0 1 50-50z"
      "M80 80a20 20 0 0 0-20 20v120a20 20 0 0 0 20 20h200a20 20 0 0 0 20-20V100a20 20 0 0 0-20-20z"
      "M150 300h60l10 30h40v20H100v-20h40z");
  return p;
}
const SvgPath& emblem_mark() {
  // Spans x 150 to 225 and y 115 to 205, well inside the screen's opening of 60 to 300 by 80 to
  // 240.
  static const SvgPath p("M150 115l75 45-75 45z");
  return p;
}

}  // namespace

Gdk::RGBA theme_color(Gtk::Widget& widget, const std::string& name, std::string_view fallback) {
  Gdk::RGBA colour;
  // A colour found in the style keeps its own alpha; the fallback is parsed just when the lookup
  // fails.
  if (widget.get_style_context()->lookup_color(name, colour)) return colour;
  return to_rgba(parse_hex_colour(fallback));
}

Gdk::RGBA foreground_color(Gtk::Widget& widget) { return widget.get_style_context()->get_color(); }

// Matches whole, case-sensitive texts. An unknown or empty state ends as "busy", so a new state
// needs a line here to look different.
std::string_view status_class(std::string_view state) {
  if (state == "done" || state == "running") return "ok";
  if (state == "stuck" || state == "failed" || state == "crashed") return "bad";
  if (state == "paused") return "warn";
  if (state == "stopped" || state == "cancelled") return "off";
  return "busy";
}

Gtk::DrawingArea* status_dot(std::string_view state) {
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->set_content_width(8);
  area->set_content_height(8);
  area->set_valign(Gtk::Align::CENTER);
  // The state's name is written beside the dot.
  gtk_accessible_update_state(GTK_ACCESSIBLE(area->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
  // Copied into a string that the draw function owns. The raw area pointer is held by a function
  // stored in that same area, so it is not kept beyond the widget.
  std::string cls(status_class(state));
  area->set_draw_func([area, cls](const Cairo::RefPtr<Cairo::Context>& cr, int, int) {
    paint_status_dot(*area, cr->cobj(), cls);
  });
  return area;
}

void paint_status_dot(Gtk::DrawingArea& area, cairo_t* cr, std::string_view cls) {
  Gdk::RGBA colour;
  if (cls == "ok") colour = theme_color(area, "success_color", "26a269");
  else if (cls == "warn") colour = theme_color(area, "warning_color", "cd9309");
  else if (cls == "bad") colour = theme_color(area, "error_color", "e01b24");
  else if (cls == "off") {
    // There is no named colour for "off": it is the text colour, dimmed.
    colour = foreground_color(area);
    colour.set_alpha(0.55);
  } else colour = theme_color(area, "accent_color", "3584e4");
  paint_status_dot_shape(cr, cls, colour);
}

// Shape tells the classes apart as well as colour: a disc for "ok" and "warn", a square for "bad",
// a ring for the rest.
void paint_status_dot_shape(cairo_t* cr, std::string_view cls, const Gdk::RGBA& colour) {
  set_source(cr, colour);
  cairo_new_path(cr);
  if (cls == "ok" || cls == "warn") {
    cairo_arc(cr, 4, 4, 4, 0, 2 * M_PI);
    cairo_fill(cr);
  } else if (cls == "bad") {
    rounded_rect_path(cr, RoundedRect{0, 0, 8, 8, 1});
    cairo_fill(cr);
  } else {
    // The stroke reaches half its width outward, 3.25 + 0.75 = 4, so the ring is as large as the
    // filled disc.
    cairo_arc(cr, 4, 4, 3.25, 0, 2 * M_PI);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }
}

const std::vector<GlyphShape>& glyph_shapes(std::string_view name) {
  // Unknown names share this one empty list, so the returned reference never points at a
  // temporary.
  static const std::vector<GlyphShape> none;
  const auto& table = glyph_table();
  auto it = table.find(name);
  return it == table.end() ? none : it->second;
}

void paint_symbolic_glyph(Gtk::DrawingArea& area, cairo_t* cr, const std::vector<GlyphShape>& shapes) {
  paint_glyph_shapes(cr, shapes, foreground_color(area));
}

void paint_glyph_shapes(cairo_t* cr, const std::vector<GlyphShape>& shapes, const Gdk::RGBA& colour) {
  set_source(cr, colour);
  // Width, cap and join stay set on the context afterwards, as nothing here saves or restores it.
  cairo_set_line_width(cr, 1.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const GlyphShape& shape : shapes) {
    if (auto* path = std::get_if<SvgPath>(&shape)) {
      path->append_to(cr);
    } else {
      cairo_new_path(cr);
      rounded_rect_path(cr, std::get<RoundedRect>(shape));
    }
    // Stroking also clears the path, so the next shape starts fresh.
    cairo_stroke(cr);
  }
}

Gtk::DrawingArea* app_emblem(const Rgb& colour) {
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->set_content_width(14);
  area->set_content_height(14);
  area->set_valign(Gtk::Align::CENTER);
  area->set_draw_func([area, colour](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    paint_app_emblem(*area, cr->cobj(), w, h, colour);
  });
  return area;
}

// Scales by width alone, which suits the square area made by app_emblem.
void paint_app_emblem(Gtk::DrawingArea&, cairo_t* cr, int width, int, const Rgb& colour) {
  paint_emblem_shape(cr, width, colour);
}

void paint_emblem_shape(cairo_t* cr, double size, const Rgb& colour) {
  // Save and restore keep the scale, colour and fill rule from reaching later drawing. At size 14
  // the ring, 40 units thick, comes out at 40 * 14 / 360, about 1.6 pixels.
  cairo_save(cr);
  cairo_scale(cr, size / 360.0, size / 360.0);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  emblem_frame().append_to(cr);
  cairo_fill(cr);
  emblem_mark().append_to(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}

void paint_sparkline(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const SparklineData& data) {
  paint_sparkline_shape(cr, width, height, data, theme_color(area, "accent_color", "3584e4"));
}

void paint_sparkline_shape(cairo_t* cr, double w, double h, const SparklineData& data, const Gdk::RGBA& accent) {
  set_source(cr, accent, 0.15);
  // The baseline is drawn before the data check, so an empty sparkline still shows a line.
  cairo_rectangle(cr, 0, h - 1, w, 1);
  cairo_fill(cr);
  const std::size_t n = data.values.size();
  // Two values are the least that x_of can space out, since it divides by n - 1. The negated test
  // also turns away a NaN maximum.
  if (n < 2 || !(data.max > 0)) return;
  auto x_of = [&](std::size_t i) { return static_cast<double>(i) * w / static_cast<double>(n - 1); };
  // Keeps one unit free at top and bottom so the line is not cut off: with h = 20, zero lies at
  // 19, half at 10 and the maximum or more at 1.
  auto y_of = [&](double v) { return (1 - std::min(1.0, std::max(0.0, v / data.max))) * (h - 2) + 1; };
  cairo_new_path(cr);
  cairo_move_to(cr, x_of(0), h);
  for (std::size_t i = 0; i < n; ++i) cairo_line_to(cr, x_of(i), y_of(data.values[i]));
  cairo_line_to(cr, x_of(n - 1), h);
  cairo_close_path(cr);
  set_source(cr, accent, 0.15);
  cairo_fill(cr);
  set_source(cr, accent);
  cairo_set_line_width(cr, 1.25);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Filling cleared the path, so the curve is traced again, this time without the sides and bottom
  // that closed the area.
  cairo_move_to(cr, x_of(0), y_of(data.values[0]));
  for (std::size_t i = 1; i < n; ++i) cairo_line_to(cr, x_of(i), y_of(data.values[i]));
  cairo_stroke(cr);
}

void paint_usage_chart(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const GraphData& data) {
  paint_usage_chart_shape(cr, width, height, data, foreground_color(area),
                          theme_color(area, "accent_color", "3584e4"));
}

void paint_usage_chart_shape(cairo_t* cr, double w, double h, const GraphData& data, const Gdk::RGBA& foreground,
                             const Gdk::RGBA& accent) {
  set_source(cr, foreground, 0.12);
  cairo_set_line_width(cr, 1);
  const double dashes[] = {3, 3};
  cairo_set_dash(cr, dashes, 2, 0);
  cairo_new_path(cr);
  // A line one unit wide centred on a half coordinate covers exactly one pixel row at scale 1. The
  // middle line is rounded for the same reason: h = 61 gives 31.5.
  cairo_move_to(cr, 0, 0.5);
  cairo_line_to(cr, w, 0.5);
  cairo_stroke(cr);
  double middle = std::round(h / 2) + 0.5;
  cairo_move_to(cr, 0, middle);
  cairo_line_to(cr, w, middle);
  cairo_stroke(cr);
  // Back to solid before the bottom line; the dashes would otherwise carry on into the curve too.
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_move_to(cr, 0, h - 0.5);
  cairo_line_to(cr, w, h - 0.5);
  cairo_stroke(cr);

  const auto& pts = data.points;
  if (pts.size() < 2 || !(data.max > 0)) return;
  // Age 0 is the right edge and 120 seconds the left: at w = 240, age 30 falls at 180. Ages
  // outside that span are held at the edges.
  auto x_of = [&](double age) { return std::min(w, std::max(0.0, w * (1 - age / 120))); };
  auto y_of = [&](double v) { return h - std::min(1.0, std::max(0.0, v / data.max)) * h; };
  cairo_move_to(cr, x_of(pts.front().first), h);
  for (const auto& [age, value] : pts) cairo_line_to(cr, x_of(age), y_of(value));
  cairo_line_to(cr, x_of(pts.back().first), h);
  cairo_close_path(cr);
  set_source(cr, accent, 0.15);
  cairo_fill(cr);
  set_source(cr, accent);
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  bool first = true;
  for (const auto& [age, value] : pts) {
    if (first) cairo_move_to(cr, x_of(age), y_of(value));
    else cairo_line_to(cr, x_of(age), y_of(value));
    first = false;
  }
  cairo_stroke(cr);
}

void attach_usage_chart(UsageGraph& graph) {
  // An existing cell is kept, so data set before attaching is shown. The draw function shares
  // ownership of the cell, not of the graph; putting another cell into graph.data later would not
  // reach it.
  if (!graph.data) graph.data = std::make_shared<GraphData>();
  Gtk::DrawingArea* area = graph.area;
  std::shared_ptr<GraphData> data = graph.data;
  area->set_draw_func([area, data](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    paint_usage_chart(*area, cr->cobj(), w, h, *data);
  });
}

// The cell is read on each draw and must not be null. Changing it does not redraw by itself.
void attach_sparkline(Gtk::DrawingArea& area, std::shared_ptr<SparklineData> data) {
  Gtk::DrawingArea* a = &area;
  area.set_draw_func([a, data](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
    paint_sparkline(*a, cr->cobj(), w, h, *data);
  });
}

void set_graph_data(UsageGraph& graph, std::vector<std::pair<double, double>> points, const std::string& value_text,
                    const std::string& top, const std::string& middle, const std::string& bottom, double max) {
  if (!graph.data) graph.data = std::make_shared<GraphData>();
  // Written into the existing cell, because an attached draw function holds that very cell.
  // Widgets left null are skipped.
  graph.data->points = std::move(points);
  graph.data->max = max;
  if (graph.area) graph.area->queue_draw();
  if (graph.value_label) graph.value_label->set_text(value_text);
  if (graph.scale_top) graph.scale_top->set_text(top);
  if (graph.scale_middle) graph.scale_middle->set_text(middle);
  if (graph.scale_bottom) graph.scale_bottom->set_text(bottom);
}

}  // namespace cv
