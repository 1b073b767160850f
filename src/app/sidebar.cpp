#include "app/sidebar.hpp"

#include <algorithm>
#include <cmath>

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>

#include "app/accessible.hpp"
#include "app/sidebar_row.hpp"
#include "format/machine_state.hpp"
#include "os_logos/os_logos.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"

namespace cv {

std::vector<VmSummary> sidebar_sorted(const std::map<std::string, VmSummary>& vms) {
  std::vector<VmSummary> sorted;
  sorted.reserve(vms.size());
  for (const auto& [id, summary] : vms) sorted.push_back(summary);
  if (sorted.size() >= 2) std::stable_sort(sorted.begin(), sorted.end(), compare_names_folded);
  return sorted;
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
  name_label = ellipsized_label("", {});
  name_label->set_ellipsize(Pango::EllipsizeMode::END);
  caption_label = ellipsized_label("", {"caption", "dim-label", "cv-sidebar-state"});
  caption_label->set_ellipsize(Pango::EllipsizeMode::END);
  texts->append(*name_label);
  texts->append(*caption_label);
  box->append(*logo_box);
  box->append(*texts);
  row->set_child(*box);
}

SidebarVmRow::~SidebarVmRow() {
  if (auto* parent = row->get_parent()) {
    if (auto* list = dynamic_cast<Gtk::ListBox*>(parent)) list->remove(*row);
  }
  row->unreference();
}

void refresh_vm_row(SidebarVmRow& entry, const VmSummary& summary) {
  std::pair<std::string, std::string> key{summary.os_hint.value_or(""), summary.template_id.value_or("")};
  if (key != *entry.logo_key.read()) {
    while (auto* child = entry.logo_box->get_first_child()) entry.logo_box->remove(*child);
    entry.logo_box->append(*os_logo(key.first, key.second, 20));
    entry.logo_key.set(std::move(key));
  }
  entry.name_label->set_text(summary.name);
  entry.name_label->set_tooltip_text(summary.name);
  const std::string caption = sidebar_caption(summary);
  entry.caption_label->set_text(caption);
  entry.caption_label->set_has_tooltip(false);
  if (summary.state == "stuck" || summary.state == "crashed")
    entry.caption_label->add_css_class("cv-bad");
  else
    entry.caption_label->remove_css_class("cv-bad");
  set_accessible_label(*entry.row, summary.name + ", " + caption);
}

void rebuild_sidebar(AppState& state) {
  const std::vector<VmSummary> sorted = sidebar_sorted(*state.vms.read());
  std::vector<std::string> ids;
  ids.reserve(sorted.size());
  for (const auto& summary : sorted) ids.push_back(summary.id);

  if (ids != *state.sidebar_order.read()) {
    // Rows are taken out and put back in the new order; the same row objects are reused.
    std::map<std::string, std::shared_ptr<SidebarVmRow>> rows = state.sidebar_rows.replace({});
    for (auto& [id, entry] : rows)
      if (entry->row->get_parent()) state.sidebar->remove(*entry->row);
    std::map<std::string, std::shared_ptr<SidebarVmRow>> kept;
    for (const auto& summary : sorted) {
      std::shared_ptr<SidebarVmRow> entry;
      if (auto found = rows.find(summary.id); found != rows.end()) {
        entry = found->second;
      } else {
        entry = std::make_shared<SidebarVmRow>(summary.id);
        refresh_vm_row(*entry, summary);
      }
      state.sidebar->append(*entry->row);
      kept.emplace(summary.id, std::move(entry));
    }
    state.sidebar_rows.set(std::move(kept));
    rows.clear();  // rows of machines that are gone are released here
    state.sidebar_order.set(std::move(ids));
    select_sidebar_row(state);
  }

  {
    auto rows = state.sidebar_rows.read();
    for (const auto& summary : sorted)
      if (auto found = rows->find(summary.id); found != rows->end()) refresh_vm_row(*found->second, summary);
  }

  std::string count = sidebar_count_text(state);
  if (count != *state.sidebar_count.read()) {
    state.sidebar_count.set(std::move(count));
    state.sidebar->invalidate_headers();
  }
}

void select_sidebar_row(AppState& state) {
  const Route route = state.route.get();
  std::string key = "machines";
  switch (route.kind) {
    case Route::Kind::Images:
      key = "images";
      break;
    case Route::Kind::Import:
      key = "import";
      break;
    case Route::Kind::Vm:
      if (state.sidebar_rows.read()->count(route.id)) key = "vm:" + route.id;
      break;
    default:
      break;
  }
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
