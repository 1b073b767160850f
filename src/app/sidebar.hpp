#pragma once
// The sidebar's machine rows, kept in step with the machine map.

#include <chrono>
#include <string>

#include "app/app_state.hpp"

namespace cv {

// The main-thread time one slice of sidebar row building may take.
inline constexpr std::chrono::milliseconds kSidebarSliceBudget{8};

// Brings the machine rows in line with the machine map; moves rows only when
// the sorted ids changed and redraws the heading only when the count changed.
// A large library's rows beyond a window's worth are built in idle slices.
void rebuild_sidebar(AppState& state);
// True while rows are still waiting for an idle slice.
bool sidebar_filling();
// Tests slow the fill down (zero: one row per slice past the first window's worth).
void set_sidebar_slice_budget(std::chrono::steady_clock::duration budget);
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
