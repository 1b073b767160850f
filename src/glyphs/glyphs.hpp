#pragma once
// Small drawings placed beside text: state dots, glyph icons, the emblem, sparklines
// and live-use charts. Each widget is a drawing area; the cairo painters below take
// their colours as arguments so they can be drawn on image surfaces too.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <cairo.h>
#include <gdkmm/rgba.h>

#include "svg/svg_path.hpp"

namespace Gtk {
class DrawingArea;
class Label;
class Box;
class Widget;
}  // namespace Gtk

namespace cv {

// A named colour of the widget's style, or the six-digit fallback (opaque).
Gdk::RGBA theme_color(Gtk::Widget& widget, const std::string& name, std::string_view fallback);
// The widget's foreground colour.
Gdk::RGBA foreground_color(Gtk::Widget& widget);

// "ok", "warn", "bad", "off" or "busy" for a state text.
std::string_view status_class(std::string_view state);

Gtk::DrawingArea* status_dot(std::string_view state);
void paint_status_dot(Gtk::DrawingArea& area, cairo_t* cr, std::string_view status_class);
// The dot's shape for a status class in an 8 x 8 box, in `colour`.
void paint_status_dot_shape(cairo_t* cr, std::string_view status_class, const Gdk::RGBA& colour);

struct RoundedRect {
  double x, y, width, height, radius;
};
using GlyphShape = std::variant<RoundedRect, SvgPath>;

// The shapes of a "house:" glyph; empty for names the kit does not draw.
const std::vector<GlyphShape>& glyph_shapes(std::string_view name);

void paint_symbolic_glyph(Gtk::DrawingArea& area, cairo_t* cr, const std::vector<GlyphShape>& shapes);
void paint_glyph_shapes(cairo_t* cr, const std::vector<GlyphShape>& shapes, const Gdk::RGBA& colour);

// The program's emblem, 14 x 14, in one colour.
Gtk::DrawingArea* app_emblem(const Rgb& colour);
void paint_app_emblem(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const Rgb& colour);
void paint_emblem_shape(cairo_t* cr, double size, const Rgb& colour);

struct SparklineData {
  std::vector<double> values;
  double max = 0;
};
void paint_sparkline(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const SparklineData& data);
void paint_sparkline_shape(cairo_t* cr, double width, double height, const SparklineData& data,
                           const Gdk::RGBA& accent);

struct GraphData {
  // (age in seconds before now, value), oldest first.
  std::vector<std::pair<double, double>> points;
  double max = 0;
};
using ChartData = GraphData;

void paint_usage_chart(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const GraphData& data);
void paint_usage_chart_shape(cairo_t* cr, double width, double height, const GraphData& data,
                             const Gdk::RGBA& foreground, const Gdk::RGBA& accent);

// The widgets of one live-use graph, built by the machine page.
struct UsageGraph {
  Gtk::Box* root = nullptr;
  Gtk::Label* value_label = nullptr;
  Gtk::DrawingArea* area = nullptr;
  std::shared_ptr<GraphData> data;
  Gtk::Label* scale_top = nullptr;
  Gtk::Label* scale_middle = nullptr;
  Gtk::Label* scale_bottom = nullptr;
};

// Connects paint_usage_chart to the graph's area over its data cell.
void attach_usage_chart(UsageGraph& graph);
// Connects paint_sparkline to an area over a data cell.
void attach_sparkline(Gtk::DrawingArea& area, std::shared_ptr<SparklineData> data);

void set_graph_data(UsageGraph& graph, std::vector<std::pair<double, double>> points,
                    const std::string& value_text, const std::string& top, const std::string& middle,
                    const std::string& bottom, double max);

}  // namespace cv
