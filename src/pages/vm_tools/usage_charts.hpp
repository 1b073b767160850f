#pragma once
// The Overview's two live-use charts: processor use and resident memory over the
// last two minutes, each in a card that shows a placeholder while the machine
// is not live.

#include <string>

#include "glyphs/glyphs.hpp"

namespace Gtk {
class Box;
class Label;
class Stack;
class Widget;
}  // namespace Gtk

namespace cv {

struct VmSummary;

// One chart: title and value, the drawing with its scale column, the time line.
UsageGraph usage_graph(const std::string& title);

// A chart in a card, switchable to "off" (the placeholder under `name`) and back to "chart".
struct ChartCard {
  Gtk::Box* card = nullptr;
  Gtk::Stack* stack = nullptr;
};
ChartCard chart_stack(Gtk::Widget& chart, const std::string& name);

struct UsageCharts {
  UsageGraph cpu;
  UsageGraph memory;
  Gtk::Stack* cpu_stack = nullptr;
  Gtk::Stack* memory_stack = nullptr;
};

// The live machine's history drawn into both charts; a machine that is not
// live shows both placeholders.
void update_usage_charts(UsageCharts& charts, const VmSummary& vm);

}  // namespace cv
