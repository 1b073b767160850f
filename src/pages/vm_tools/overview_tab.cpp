/*
 * Builds the tab's widgets once, then keeps them in step with two sources: the summaries passed to
 * build_vm_facts and the configuration fetched on a worker. A loaded configuration is stored in
 * the tab and drawn through build_vm_facts as well, so both sources share one redraw path. Facts
 * change in place while their shape stays the same, and notes are rebuilt only when their text
 * differs. The pending load holds just a weak pointer, so it doesn't keep a discarded tab alive.
 */
#include "pages/vm_tools/overview_tab.hpp"

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/flowboxchild.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/vm_summary.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/overview_facts.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"

namespace cv {

namespace {

std::string fact_spoken(const OverviewFact& fact) {
  return fact.label + ": " + (fact.value.empty() ? "\u2014" : fact.value);
}

// The widget kind chosen here decides the real type behind cell.value, and change_fact casts back
// to that type. A new kind, or a different widget for an old one, has to be changed in both
// places.
void fill_fact_value(FactCell& cell) {
  const OverviewFact& fact = cell.fact;
  switch (fact.widget) {
    case FactWidget::StatePill: {
      StateBadge pill = pill_label(MachineState::from_wire(fact.value));
      cell.value = pill.box;
      cell.badge = pill.cell;
      return;
    }
    case FactWidget::Chip: {
      Gtk::Label* chip = chip_label(fact.value);
      chip->set_valign(Gtk::Align::CENTER);
      if (fact.accent) chip->add_css_class("cv-chip-accent");
      cell.value = chip;
      return;
    }
    case FactWidget::Figure:
      cell.value = figure_label(fact.value, {"cv-fact-value"}, 12);
      return;
    case FactWidget::Value:
      break;
  }
  cell.value = fact_value_label(fact.value, fact.monospace);
}

FactCell fact_cell(const OverviewFact& fact) {
  FactCell cell;
  cell.fact = fact;
  cell.box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  cell.box->add_css_class("cv-fact");
  cell.box->set_size_request(150, -1);
  Gtk::Label* label = dim_label(fact.label);
  label->add_css_class("caption");
  cell.box->append(*label);
  fill_fact_value(cell);
  cell.value->set_halign(Gtk::Align::START);
  cell.box->append(*cell.value);
  // The box carries label and value as one phrase, such as "vCPUs: 4", with a dash spoken for an
  // empty value.
  set_accessible_label(*cell.box, fact_spoken(fact));
  return cell;
}

// Whether `next` can be shown by changing the cell's texts: the same fact drawn the same way.
bool same_shape(const OverviewFact& shown, const OverviewFact& next) {
  return shown.label == next.label && shown.widget == next.widget && shown.monospace == next.monospace;
}

// Call this only after same_shape has accepted the pair. The casts below rely on the cell having
// been built for the same widget kind as `next`.
void change_fact(FactCell& cell, const OverviewFact& next) {
  // An unchanged fact leaves early, so neither its widget nor its accessible label is touched by a
  // summary that brings nothing new.
  if (cell.fact.value == next.value && cell.fact.accent == next.accent) return;
  switch (next.widget) {
    case FactWidget::StatePill:
      update_state_badge(*static_cast<Gtk::Box*>(cell.value), cell.badge, MachineState::from_wire(next.value));
      break;
    case FactWidget::Chip:
      if (next.accent) cell.value->add_css_class("cv-chip-accent");
      else cell.value->remove_css_class("cv-chip-accent");
      // A chip is a label too, so once its accent is settled it shares the plain value's text
      // update.
      [[fallthrough]];
    case FactWidget::Value:
      static_cast<Gtk::Label*>(cell.value)->set_text(next.value);
      break;
    case FactWidget::Figure:
      static_cast<Gtk::Inscription*>(cell.value)->set_text(next.value);
      break;
  }
  // The stored fact must follow what is on screen, since the next summary is compared with it.
  cell.fact = next;
  set_accessible_label(*cell.box, fact_spoken(next));
}

void show_facts(OverviewTab& tab, const std::vector<OverviewFact>& facts) {
  // One fact of a different shape rebuilds the whole list. That happens, for example, when a
  // machine starts and its PID turns from a plain missing mark into monospace digits, or its
  // accelerator from a value into a chip.
  bool in_place = tab.fact_cells.size() == facts.size();
  for (std::size_t i = 0; in_place && i < facts.size(); ++i) in_place = same_shape(tab.fact_cells[i].fact, facts[i]);
  if (in_place) {
    for (std::size_t i = 0; i < facts.size(); ++i) change_fact(tab.fact_cells[i], facts[i]);
    return;
  }
  while (Gtk::Widget* child = tab.facts_box->get_first_child()) tab.facts_box->remove(*child);
  // The cells hold plain pointers to the widgets just removed, so they are dropped along with them
  // before new ones are added.
  tab.fact_cells.clear();
  for (const OverviewFact& fact : facts) {
    auto* child = Gtk::make_managed<Gtk::FlowBoxChild>();
    // The wrapper around each fact takes no keyboard focus, as there is nothing to activate in it.
    child->set_focusable(false);
    FactCell cell = fact_cell(fact);
    child->set_child(*cell.box);
    label_by(*child, *cell.box);  // a screen reader reads the cell, not the fact inside
    tab.facts_box->insert(*child, -1);
    tab.fact_cells.push_back(std::move(cell));
  }
}

void show_notes(OverviewTab& tab) {
  std::string notes = display_text(config_notes(tab.config));
  // `tab.notes` starts without a value, which differs from empty text, so the first call builds
  // the box even when there are no notes. Later calls with the same text leave it alone, and with
  // it any text the user has selected.
  if (tab.notes && *tab.notes == notes) return;
  remove_all_children(*tab.notes_box);
  // The box is filled either way, but stays hidden when the notes are empty or only white space.
  tab.notes_box->set_visible(notes_worth_showing(notes));
  tab.notes_box->append(*heading_label("Notes"));
  Gtk::Label* text = dim_label(notes);
  make_selectable(*text);
  text->set_max_width_chars(-1);
  tab.notes_box->append(*text);
  tab.notes = std::move(notes);
}

}  // namespace

// Every widget the tab points to must exist before this runs. The configuration may still be null,
// in which case the facts, ports and notes are drawn from the summary alone.
void build_vm_facts(OverviewTab& tab, const VmSummary& vm) {
  show_facts(tab, overview_facts(vm, tab.config));
  update_usage_charts(tab.charts, vm);
  build_forwarded_ports(tab.ports, tab.config, vm);
  show_notes(tab);
}

void load_vm_details(const std::weak_ptr<OverviewTab>& weak, const nlohmann::json& reply) {
  OverviewTabPtr tab = weak.lock();
  // The tab may have been discarded while the request was under way; its reply is then dropped.
  if (!tab) return;
  const nlohmann::json* config = json_member(reply, "config");
  // A reply without a "config" member resets the configuration to null instead of keeping the
  // earlier one.
  tab->config = config ? *config : nlohmann::json();
  // The ports signature counts the configured forwards but not their details. Changing one port
  // for another would leave it equal, so it is cleared to make the card rebuild from the new
  // configuration.
  tab->ports.signature.clear();
  // The model is asked for the current summary, as the one the tab was built from may be out of
  // date. If the machine is no longer there, the configuration is kept but nothing is redrawn.
  if (const VmSummary* vm = tab->context.model->machine(tab->id)) build_vm_facts(*tab, *vm);
}

OverviewTabPtr build_vm_overview(const PageContext& context, const VmSummary& vm, ShowHardwareRow show_hardware_row) {
  auto tab = std::make_shared<OverviewTab>();
  tab->context = context;
  tab->id = vm.id;
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);

  tab->facts_card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  tab->facts_card->add_css_class("card");
  tab->facts_card->add_css_class("cv-facts");
  tab->facts_card->set_overflow(Gtk::Overflow::HIDDEN);
  set_accessible_label(*tab->facts_card, "Facts");
  tab->facts_box = Gtk::make_managed<Gtk::FlowBox>();
  tab->facts_box->set_selection_mode(Gtk::SelectionMode::NONE);
  tab->facts_box->set_homogeneous(true);
  tab->facts_box->set_column_spacing(0);
  tab->facts_box->set_row_spacing(0);
  tab->facts_box->set_min_children_per_line(2);
  tab->facts_box->set_max_children_per_line(6);
  tab->facts_box->set_focusable(false);
  set_accessible_label(*tab->facts_box, "Facts");
  tab->facts_card->append(*tab->facts_box);
  content->append(*tab->facts_card);

  TileGrid charts = tile_grid(320);
  set_accessible_label(*charts.flow_box, "Use");
  // Two charts share the row, ending where the facts above end, in a wide window too.
  charts.flow_box->set_max_children_per_line(2);
  tab->charts.cpu = usage_graph("CPU");
  tab->charts.memory = usage_graph("Memory (resident)");
  ChartCard cpu = chart_stack(*tab->charts.cpu.root, "CPU");
  ChartCard memory = chart_stack(*tab->charts.memory.root, "Memory");
  tab->charts.cpu_stack = cpu.stack;
  tab->charts.memory_stack = memory.stack;
  flow_box_append(charts, "cpu", *cpu.card);
  flow_box_append(charts, "mem", *memory.card);
  content->append(*charts.flow_box);

  tab->ports.card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  tab->ports.card->add_css_class("card");
  // The callback and the shell have to be in place before the first fill below, because the card's
  // buttons copy them when they are built.
  tab->ports.show_hardware_row = std::move(show_hardware_row);
  tab->ports.shell = context.shell;
  content->append(*tab->ports.card);

  tab->notes_box = styled_box();
  tab->notes_box->set_spacing(6);
  tab->notes_box->set_visible(false);
  content->append(*tab->notes_box);

  tab->root = scrolled_clamp(*content);
  // The first fill comes after all the widgets and before the load, so the tab shows the summary
  // at once and the configuration's parts appear when the reply arrives.
  build_vm_facts(*tab, vm);
  load_vm_config(tab);
  return tab;
}

void load_vm_config(const OverviewTabPtr& tab) {
  std::optional<EngineClient> client = tab->context.model->engine();
  // With no engine to ask, the tab keeps whatever configuration it already has.
  if (!client) return;
  std::weak_ptr<OverviewTab> weak = tab;
  // The worker gets its own client and path and never touches the tab.
  run_on_worker([client = std::move(*client), path = vm_path(tab->id)] { return get_json_call(client, path); },
                [weak](Result<nlohmann::json> reply) {
                  // A failed load leaves the tab as it was.
                  if (reply.ok()) load_vm_details(weak, reply.value());
                });
}

}  // namespace cv
