/*
 * Lays out usage graphs and fills them with figures. usage_graph builds a graph with no figures
 * yet, chart_stack puts a chart and its "off" page into one card, and update_usage_charts shows
 * one page or the other by the machine's state. Both builders have to run before the update, which
 * writes into the graph's labels and data and switches pages by the names chart_stack gave them.
 */
#include "pages/vm_tools/usage_charts.hpp"

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "history/usage_history.hpp"
#include "pages/vm_tools/overview_facts.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"

namespace cv {

namespace {

// Each scale label expands, so the three share out the column's height, and `align` places the
// text within its share: the top one at the upper edge, the bottom one at the lower edge.
Gtk::Label* axis_label(Gtk::Align align) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  silent_while_empty(*label);
  label->add_css_class("cv-axis");
  label->set_xalign(0);
  label->set_valign(align);
  label->set_vexpand(true);
  return label;
}

Gtk::Label* time_label(const char* text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->add_css_class("cv-axis");
  return label;
}

// Takes the figures by value so that the points can be moved into the graph instead of copied.
void show_figures(UsageGraph& graph, ChartFigures figures) {
  set_graph_data(graph, std::move(figures.points), figures.value_text, figures.top, figures.middle, figures.bottom,
                 figures.max);
}

}  // namespace

UsageGraph usage_graph(const std::string& title) {
  UsageGraph graph;
  graph.root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);

  auto* title_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* title_label = Gtk::make_managed<Gtk::Label>(title);
  title_label->add_css_class("dim-label");
  title_label->set_valign(Gtk::Align::BASELINE);
  // A dash stands here until the first figures arrive.
  graph.value_label = Gtk::make_managed<Gtk::Label>("\u2014");
  graph.value_label->add_css_class("cv-stat-value");
  graph.value_label->set_valign(Gtk::Align::BASELINE);
  title_line->append(*title_label);
  title_line->append(*graph.value_label);
  graph.root->append(*title_line);

  auto* chart_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  graph.area = Gtk::make_managed<Gtk::DrawingArea>();
  graph.area->set_content_height(112);
  graph.area->set_hexpand(true);
  // Must exist before attach_usage_chart gets the graph. As the graph is returned by value, the
  // shared pointer keeps its copies on the same data.
  graph.data = std::make_shared<GraphData>();
  attach_usage_chart(graph);
  chart_line->append(*graph.area);
  auto* scale = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // As high as the drawing (112), so the labels sit level with its top, middle and bottom.
  scale->set_size_request(52, 112);
  graph.scale_top = axis_label(Gtk::Align::START);
  graph.scale_middle = axis_label(Gtk::Align::CENTER);
  graph.scale_bottom = axis_label(Gtk::Align::END);
  scale->append(*graph.scale_top);
  scale->append(*graph.scale_middle);
  scale->append(*graph.scale_bottom);
  chart_line->append(*scale);
  graph.root->append(*chart_line);

  auto* time_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  time_line->append(*time_label("\u22122m"));
  auto* gap = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  gap->set_hexpand(true);
  time_line->append(*gap);
  time_line->append(*time_label("now"));
  // The scale's width of 52 and the chart line's spacing of 8 make 60; if either changes, this has
  // to follow.
  time_line->set_margin_end(60);  // under the drawing, not the scale column
  graph.root->append(*time_line);

  set_accessible_label(*graph.root, title);
  return graph;
}

ChartCard chart_stack(Gtk::Widget& chart, const std::string& name) {
  auto* stack = Gtk::make_managed<Gtk::Stack>();
  // The stack takes the height of the page on show, not that of the taller page.
  stack->set_vhomogeneous(false);
  stack->add(chart, "chart");

  auto* off = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* name_label = Gtk::make_managed<Gtk::Label>(name);
  name_label->add_css_class("dim-label");
  name_label->set_xalign(0);
  off->append(*name_label);
  auto* plot = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  plot->add_css_class("cv-off-plot");
  plot->set_size_request(-1, 136);
  Gtk::Label* hint = dim_label("Start the virtual machine to see live use.");
  hint->add_css_class("caption");
  hint->set_vexpand(true);
  hint->set_halign(Gtk::Align::CENTER);
  hint->set_valign(Gtk::Align::CENTER);
  hint->set_xalign(0.5);
  hint->set_justify(Gtk::Justification::CENTER);
  plot->append(*hint);
  off->append(*plot);
  stack->add(*off, "off");

  Gtk::Box* card = styled_box();
  set_accessible_label(*card, name);
  card->append(*stack);
  return {card, stack};
}

// For a machine that isn't live only the page changes: the history isn't read, and the graphs keep
// their last figures out of sight.
void update_usage_charts(UsageCharts& charts, const VmSummary& vm) {
  if (!vm.state.is_live()) {
    charts.cpu_stack->set_visible_child("off");
    charts.memory_stack->set_visible_child("off");
    return;
  }
  // One time for both charts, so their time axes agree. The steady clock isn't moved when the
  // system's time is set.
  const auto now = std::chrono::steady_clock::now();
  UsageChartFigures figures = usage_chart_figures(vm, history_samples(vm.id), now);
  show_figures(charts.cpu, std::move(figures.cpu));
  show_figures(charts.memory, std::move(figures.memory));
  // Shown only after the figures are in, so the chart doesn't appear with those of an earlier run.
  charts.cpu_stack->set_visible_child("chart");
  charts.memory_stack->set_visible_child("chart");
}

}  // namespace cv
