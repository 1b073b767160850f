#pragma once
// The Overview tab: the card of facts, the two live-use charts, the forwarded
// ports and the notes. It follows every new summary the machine page hands it
// and loads the machine's configuration, for the parts the summary lacks, when
// built and each time it is shown again.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <vector>

#include "pages/vm_tools/overview_facts.hpp"
#include "pages/vm_tools/ports_card.hpp"
#include "pages/vm_tools/usage_charts.hpp"
#include "shell/page_context.hpp"
#include "ui/tiles.hpp"

namespace Gtk {
class Box;
class FlowBox;
class Widget;
}  // namespace Gtk

namespace cv {

struct VmSummary;

// One fact's cell as shown, kept so that a new summary changes its texts in place:
// rebuilt every second, a keyboard user's focus and a screen reader's place would go.
struct FactCell {
  OverviewFact fact;
  Gtk::Box* box = nullptr;      // what the cell is labelled by
  Gtk::Widget* value = nullptr;  // a label, a figure, or the state pill's box
  StateBadgeCell badge;          // for the state pill
};

struct OverviewTab {
  PageContext context;
  std::string id;
  Gtk::Widget* root = nullptr;
  Gtk::Box* facts_card = nullptr;
  Gtk::FlowBox* facts_box = nullptr;
  std::vector<FactCell> fact_cells;
  UsageCharts charts;
  PortsCard ports;
  Gtk::Box* notes_box = nullptr;
  nlohmann::json config;  // null until the configuration has loaded
  std::optional<std::string> notes;
};
using OverviewTabPtr = std::shared_ptr<OverviewTab>;

// Builds the tab, fills it from the summary and starts the configuration load.
// `show_hardware_row` is what the Forwarded ports card's Edit button calls.
OverviewTabPtr build_vm_overview(const PageContext& context, const VmSummary& vm, ShowHardwareRow show_hardware_row);
// Brings every part of the tab up to date for a summary.
void build_vm_facts(OverviewTab& tab, const VmSummary& vm);
// The configuration request's reply: kept, and the tab redrawn from it.
void load_vm_details(const std::weak_ptr<OverviewTab>& tab, const nlohmann::json& reply);
// Asks the engine for the machine's configuration; load_vm_details takes the reply.
void load_vm_config(const OverviewTabPtr& tab);

}  // namespace cv
