#pragma once
// The sidebar: the fixed rows, then (with machines) the heading with the machine
// count and one row per machine, kept in step with the machine map.

#include <functional>
#include <string>
#include <vector>

#include "shell/app_state.hpp"

namespace Gtk {
class ListView;
class SingleSelection;
}  // namespace Gtk

namespace cv {

// The sidebar's list view with its fixed rows. `on_selected` gets the name of a row
// the user selected, `on_activated` that of a row clicked or activated by key.
Gtk::ListView* build_sidebar(std::function<void(const std::string&)> on_selected,
                             std::function<void(const std::string&)> on_activated);

// Brings the machine rows in line with the machine map; touches the list only when
// the sorted ids changed, and the heading only when the count changed.
void rebuild_sidebar(AppState& state);
// The names of the sidebar's rows in their order ("heading" for the heading).
std::vector<std::string> sidebar_row_names(const AppState& state);
// The name of the selected row, or empty.
std::string sidebar_selected_row(const AppState& state);
// The sidebar's selection (a user's selection of a row navigates).
Gtk::SingleSelection& sidebar_selection(const AppState& state);
// The name of the row marked for a route: its own, or "machines" for pages
// without one (the wizard, a machine that has no row).
std::string sidebar_row_for(const AppState& state, const Route& route);
// Selects the row of the current route without navigating again.
void select_sidebar_row(AppState& state);
// "{live}/{total}" over the machine map.
std::string sidebar_count_text(const AppState& state);

}  // namespace cv

#include <vector>

namespace cv {

struct VmSummary;

// What one machine row shows, copied out of the machine map.
struct SidebarItem {
  std::string id;
  std::string name;
  std::string caption;
  std::pair<std::string, std::string> logo_key;  // (os_hint, template), absent as empty
  bool bad = false;                              // "stuck" or "crashed"
};

// The machines in sidebar order: names folded to lower case, then ids.
std::vector<SidebarItem> sidebar_items(const std::map<std::string, VmSummary>& vms);
// "Running · 12 % CPU" for a running machine with a processor figure, else the state label.
std::string sidebar_caption(const VmSummary& summary);

}  // namespace cv
