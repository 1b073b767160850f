#include "app/sidebar.hpp"

#include <algorithm>
#include <cmath>

#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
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
  entry.caption_label->set_has_tooltip(false);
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

void rebuild_sidebar(AppState& state) {
  // Copied out first: no borrow of the machine map is held across a GTK call.
  const std::vector<SidebarItem> sorted = sidebar_items(*state.vms.read());
  std::vector<std::string> ids;
  ids.reserve(sorted.size());
  for (const auto& item : sorted) ids.push_back(item.id);

  if (ids != *state.sidebar_order.read()) {
    // Rows are taken out and put back in the new order; the same row objects are reused.
    std::map<std::string, std::shared_ptr<SidebarVmRow>> rows = state.sidebar_rows.replace({});
    for (auto& [id, entry] : rows)
      if (entry->row->get_parent()) state.sidebar->remove(*entry->row);
    std::map<std::string, std::shared_ptr<SidebarVmRow>> kept;
    for (const auto& item : sorted) {
      std::shared_ptr<SidebarVmRow> entry;
      if (auto found = rows.find(item.id); found != rows.end()) {
        entry = found->second;
      } else {
        entry = std::make_shared<SidebarVmRow>(item.id);
        refresh_vm_row(*entry, item);
      }
      state.sidebar->append(*entry->row);
      kept.emplace(item.id, std::move(entry));
    }
    state.sidebar_rows.set(std::move(kept));
    rows.clear();  // rows of machines that are gone are released here
    state.sidebar_order.set(std::move(ids));
    select_sidebar_row(state);
  }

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
