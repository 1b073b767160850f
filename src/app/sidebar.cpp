#include "app/sidebar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <glibmm/main.h>
#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>

#include "app/accessible.hpp"
#include "app/sidebar_row.hpp"
#include "format/machine_state.hpp"
#include "os_logos/os_logos.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"

namespace cv {

std::vector<SidebarItem> sidebar_items(const std::map<std::string, VmSummary>& vms) {
  struct Keyed {
    std::string folded;
    SidebarItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(vms.size());
  for (const auto& [id, summary] : vms) {
    // Folded once per machine: the same order as compare_names_folded.
    keyed.push_back({Glib::ustring(summary.name).lowercase(),
                     {summary.id, summary.name, sidebar_caption(summary),
                      {summary.os_hint.value_or(""), summary.template_id.value_or("")},
                      summary.state == "stuck" || summary.state == "crashed"}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.item.id < b.item.id;
  });
  std::vector<SidebarItem> items;
  items.reserve(keyed.size());
  for (auto& k : keyed) items.push_back(std::move(k.item));
  return items;
}

std::string sidebar_caption(const VmSummary& summary) {
  std::string caption = state_label(summary.state);
  if (summary.state == "running" && summary.cpu_percent) {
    double share = *summary.cpu_percent / static_cast<double>(std::max<std::int64_t>(summary.vcpus, 1));
    share = std::min(share, 100.0);
    const auto percent = static_cast<long long>(std::round(share));
    caption += " · " + std::to_string(percent) + " % CPU";
  }
  return caption;
}

std::string sidebar_count_text(const AppState& state) {
  auto vms = state.vms.read();
  std::size_t live = 0;
  for (const auto& [id, summary] : *vms)
    if (state_is_live(summary.state)) ++live;
  return std::to_string(live) + "/" + std::to_string(vms->size());
}

SidebarVmRow::SidebarVmRow(const std::string& id) {
  row = Gtk::make_managed<Gtk::ListBoxRow>();
  row->reference();  // the entry keeps the row while it is out of the list
  row->set_name("vm:" + id);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  box->set_margin_top(4);
  box->set_margin_bottom(4);
  box->set_margin_start(4);
  logo_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  logo_box->set_valign(Gtk::Align::CENTER);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  texts->set_valign(Gtk::Align::CENTER);
  texts->set_hexpand(true);  // the caption draws in all the row gives it
  name_label = ellipsized_label("", {});
  name_label->set_ellipsize(Pango::EllipsizeMode::END);
  caption_label = figure_label("", {"caption", "dim-label", "cv-sidebar-state"}, 12);
  texts->append(*name_label);
  texts->append(*caption_label);
  box->append(*logo_box);
  box->append(*texts);
  row->set_child(*box);
}

// Rows are taken out of the list by rebuild_sidebar before their entry goes;
// one still in the list stays with it.
SidebarVmRow::~SidebarVmRow() { row->unreference(); }

void refresh_vm_row(SidebarVmRow& entry, const SidebarItem& item) {
  if (item.logo_key != *entry.logo_key.read()) {
    remove_all_children(*entry.logo_box);
    entry.logo_box->append(*os_logo(item.logo_key.first, item.logo_key.second, 20));
    entry.logo_key.set(item.logo_key);
  }
  if (entry.shown_once && entry.shown_name == item.name && entry.shown_caption == item.caption &&
      entry.shown_bad == item.bad)
    return;
  entry.name_label->set_text(item.name);
  entry.name_label->set_tooltip_text(item.name);
  entry.caption_label->set_text(item.caption);
  if (item.bad)
    entry.caption_label->add_css_class("cv-bad");
  else
    entry.caption_label->remove_css_class("cv-bad");
  set_accessible_label(*entry.row, item.name + ", " + item.caption);
  entry.shown_name = item.name;
  entry.shown_caption = item.caption;
  entry.shown_bad = item.bad;
  entry.shown_once = true;
}

namespace {

// Rows a call puts in however long they take: a window's worth, so that the
// sidebar never starts out shorter than the window shows.
constexpr std::size_t kSidebarRowsAtOnce = 24;
std::chrono::steady_clock::duration g_sidebar_budget = kSidebarSliceBudget;
sigc::connection g_sidebar_fill;

void schedule_sidebar_fill() {
  if (g_sidebar_fill.connected()) return;
  // Below the redraw priority: each slice is shown before the next is built.
  g_sidebar_fill = Glib::signal_idle().connect(
      [] {
        g_sidebar_fill.disconnect();
        if (has_app() && app()->sidebar) rebuild_sidebar(*app());
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t k = 0;
  for (const std::string& id : whole)
    if (k < part.size() && part[k] == id) ++k;
  return k == part.size();
}

// Puts the rows in the sorted order. Rows already in the list keep their places
// when the new order only adds machines between them; a changed order takes them
// all out and puts them back. New rows beyond a window's worth are built within
// the slice budget; the rest wait for the next idle slice.
void place_sidebar_rows(AppState& state, const std::vector<SidebarItem>& sorted, const std::vector<std::string>& ids) {
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::shared_ptr<SidebarVmRow>> rows = state.sidebar_rows.replace({});
  const std::set<std::string> wanted(ids.begin(), ids.end());

  std::vector<std::string> shown;
  for (const std::string& id : *state.sidebar_order.read()) {
    auto found = rows.find(id);
    if (found == rows.end()) continue;
    if (wanted.count(id)) {
      shown.push_back(id);
    } else if (found->second->row->get_parent()) {
      state.sidebar->remove(*found->second->row);
    }
  }
  if (!is_subsequence(shown, ids)) {
    for (const std::string& id : shown)
      if (rows.at(id)->row->get_parent()) state.sidebar->remove(*rows.at(id)->row);
    shown.clear();
  }

  // The machine rows follow the fixed ones.
  int position = 0;
  for (auto* child = state.sidebar->get_first_child(); child; child = child->get_next_sibling()) {
    auto* row = dynamic_cast<Gtk::ListBoxRow*>(child);
    if (!row) continue;
    if (std::string(row->get_name()).rfind("vm:", 0) == 0) break;
    ++position;
  }

  std::map<std::string, std::shared_ptr<SidebarVmRow>> kept;
  std::vector<std::string> order;
  std::size_t next_shown = 0;
  std::size_t built = 0;
  bool more = false;
  for (const auto& item : sorted) {
    std::shared_ptr<SidebarVmRow> entry;
    if (auto found = rows.find(item.id); found != rows.end()) entry = found->second;
    if (next_shown < shown.size() && shown[next_shown] == item.id) {
      ++next_shown;  // in the list already, at this place
    } else {
      if (!entry) {
        if (built > 0 && order.size() >= kSidebarRowsAtOnce &&
            std::chrono::steady_clock::now() - start >= g_sidebar_budget) {
          more = true;
          continue;
        }
        entry = std::make_shared<SidebarVmRow>(item.id);
        refresh_vm_row(*entry, item);
        ++built;
      }
      state.sidebar->insert(*entry->row, position);
    }
    ++position;
    kept.emplace(item.id, std::move(entry));
    order.push_back(item.id);
  }
  state.sidebar_rows.set(std::move(kept));
  rows.clear();  // rows of machines that are gone are released here
  state.sidebar_order.set(std::move(order));
  select_sidebar_row(state);
  if (more) schedule_sidebar_fill();
}

}  // namespace

void rebuild_sidebar(AppState& state) {
  // Copied out first: no borrow of the machine map is held across a GTK call.
  const std::vector<SidebarItem> sorted = sidebar_items(*state.vms.read());
  std::vector<std::string> ids;
  ids.reserve(sorted.size());
  for (const auto& item : sorted) ids.push_back(item.id);
  if (ids != *state.sidebar_order.read()) place_sidebar_rows(state, sorted, ids);

  {
    const auto rows = state.sidebar_rows.get();  // shared entries; no borrow held while refreshing
    for (const auto& item : sorted)
      if (auto found = rows.find(item.id); found != rows.end()) refresh_vm_row(*found->second, item);
  }

  std::string count = sidebar_count_text(state);
  if (count != *state.sidebar_count.read()) {
    state.sidebar_count.set(std::move(count));
    state.sidebar->invalidate_headers();
  }
}

bool sidebar_filling() { return g_sidebar_fill.connected(); }

void set_sidebar_slice_budget(std::chrono::steady_clock::duration budget) { g_sidebar_budget = budget; }

std::string sidebar_row_for(const AppState& state, const Route& route) {
  switch (route.kind) {
    case Route::Kind::Images:
      return "images";
    case Route::Kind::Import:
      return "import";
    case Route::Kind::Vm:
      if (state.sidebar_rows.read()->count(route.id)) return "vm:" + route.id;
      return "machines";
    default:
      return "machines";
  }
}

void select_sidebar_row(AppState& state) {
  const std::string key = sidebar_row_for(state, state.route.get());
  for (auto* child = state.sidebar->get_first_child(); child; child = child->get_next_sibling()) {
    auto* row = dynamic_cast<Gtk::ListBoxRow*>(child);
    if (!row || std::string(row->get_name()) != key) continue;
    if (!row->is_selected()) {
      state.selecting_row = true;
      state.sidebar->select_row(*row);
      state.selecting_row = false;
    }
    return;
  }
}

}  // namespace cv
