#pragma once
// The machine page's texts that depend only on a summary or a route: tab keys,
// the header's accelerator and summary lines, and the problem notices' headings.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/machine_state.hpp"
#include "ui/notice.hpp"

namespace cv {

struct VmSummary;

struct VmTabInfo {
  std::string_view key;
  std::string_view label;
};

// The tabs in switcher order.
inline constexpr std::array<VmTabInfo, 7> kVmTabs{{
    {"overview", "Overview"},
    {"console", "Console"},
    {"hardware", "Hardware"},
    {"snapshots", "Snapshots"},
    {"logs", "Logs"},
    {"monitor", "Monitor"},
    {"transfer", "Clone and export"},
}};

bool is_vm_tab(std::string_view key);

// A route's tab text split at its first "#": the tab to show (Overview when the
// key names no tab, exact letter case) and the anchor for the Hardware tab.
struct VmTabRequest {
  std::string key;
  std::optional<std::string> anchor;
};
VmTabRequest parse_vm_tab(std::string_view tab_text);

// "Software emulation" for tcg, else the accelerator upper-cased; empty when the
// machine is not live or has none.
std::string vm_accel_text(const VmSummary& vm);

// "{n} vCPU(s) · {memory}" and, when live, not on Overview and up, " · up {duration}".
std::string vm_summary_line_text(const VmSummary& vm, bool overview_visible);

// The heading of a problem notice by code; empty for a code without one.
std::string problem_title(std::string_view code);
NoticeKind problem_notice_kind(std::string_view severity);

// The built tabs a state change drops, so they are built again when shown: on a
// live/not-live change every tab but Overview and Logs; besides, entering or
// leaving "starting" drops the Monitor tab, which offers the monitor only once a
// machine has started.
std::vector<std::string> vm_tabs_dropped_by_state_change(const MachineState& old_state,
                                                         const MachineState& new_state);

}  // namespace cv
