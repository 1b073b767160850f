/*
 * Checks the text and small decisions behind a machine's page: which tab a text selects, the
 * header's summary and accelerator lines, the titles and kinds of problem notices, and which tabs
 * are dropped after a state change. The functions under test are called directly on values, with
 * no window or engine. The header test builds its summaries with `machine`; the others pass
 * strings or states. The tests share no state, so they can run in any order.
 */
#include "pages/vm/vm_page_text.hpp"

#include <gtest/gtest.h>

#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

// Sets id, name and state alone, with `state` in its wire spelling; a test fills in the other
// fields its expected text depends on.
VmSummary machine(const char* state) {
  VmSummary vm;
  vm.id = "m";
  vm.name = "M";
  vm.state = MachineState::from_wire(state);
  return vm;
}

// The text splits at the first '#', so "hardware#a#b" gives the anchor "a#b". A '#' with nothing
// after it gives an empty anchor, which is not the same as no anchor. An unknown or empty key
// becomes "overview" but keeps its anchor, as "#disks" shows.
TEST(ParseVmTab, SplitsAnchorAndFallsBackToOverview) {
  struct Row {
    const char* text;
    const char* key;
    std::optional<std::string> anchor;
  } rows[] = {
      {"hardware#disks", "hardware", "disks"},
      {"hardware#", "hardware", ""},
      {"hardware#a#b", "hardware", "a#b"},
      {"logs", "logs", std::nullopt},
      {"transfer", "transfer", std::nullopt},
      {"Logs", "overview", std::nullopt},  // letter case counts
      {"nowhere", "overview", std::nullopt},
      {"", "overview", std::nullopt},
      {"#disks", "overview", "disks"},
  };
  for (const auto& r : rows) {
    const auto req = parse_vm_tab(r.text);
    EXPECT_EQ(req.key, r.key) << r.text;
    EXPECT_EQ(req.anchor, r.anchor) << r.text;
  }
}

TEST(VmHeaderText, SummaryLineAndAccelerator) {
  VmSummary vm = machine("running");
  vm.vcpus = 1;
  vm.memory_mib = 1024;
  vm.uptime_s = 59;
  vm.accel = "tcg";
  EXPECT_EQ(vm_summary_line_text(vm, false), "1 vCPU \u00b7 1 GiB \u00b7 up 59 s");
  EXPECT_EQ(vm_summary_line_text(vm, true), "1 vCPU \u00b7 1 GiB");
  EXPECT_EQ(vm_accel_text(vm), "Software emulation");
  vm.accel = "kvm";
  EXPECT_EQ(vm_accel_text(vm), "KVM");
  vm.uptime_s = 0;
  EXPECT_EQ(vm_summary_line_text(vm, false), "1 vCPU \u00b7 1 GiB");

  // Uptime and accelerator are both set, yet neither may show for a stopped machine.
  VmSummary off = machine("stopped");
  off.vcpus = 4;
  off.memory_mib = 512;
  off.uptime_s = 100;
  off.accel = "kvm";
  EXPECT_EQ(vm_summary_line_text(off, false), "4 vCPUs \u00b7 512 MiB");
  EXPECT_EQ(vm_accel_text(off), "");
  off.vcpus = 0;
  EXPECT_EQ(vm_summary_line_text(off, false), "0 vCPUs \u00b7 512 MiB");
}

TEST(ProblemNotice, TitlesAndKinds) {
  EXPECT_EQ(problem_title("port-in-use"), "A port is in use");
  EXPECT_EQ(problem_title("qemu-exited"), "The virtual machine stopped unexpectedly");
  EXPECT_EQ(problem_title("whpx-stuck-pause"), "The virtual machine paused while restarting");
  // Codes match by exact case and an unknown one has an empty title, while an unknown severity
  // falls back to Info.
  EXPECT_EQ(problem_title("Port-In-Use"), "");
  EXPECT_EQ(problem_title("something-else"), "");
  EXPECT_EQ(problem_notice_kind("warning"), NoticeKind::Warning);
  EXPECT_EQ(problem_notice_kind("error"), NoticeKind::Error);
  EXPECT_EQ(problem_notice_kind("info"), NoticeKind::Info);
  EXPECT_EQ(problem_notice_kind("Error"), NoticeKind::Info);
}

TEST(VmTabsDroppedByStateChange, LiveChangesAndStarting) {
  using V = std::vector<std::string>;
  // Vectors compare element by element, so this order is part of the expected result.
  const V all_but_kept{"console", "hardware", "snapshots", "monitor", "transfer"};
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("running"), cv::MachineState::from_wire("paused")), V{});
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("running"), cv::MachineState::from_wire("stopped")), all_but_kept);
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("stopped"), cv::MachineState::from_wire("starting")), all_but_kept);
  // Neither state is live, so no tab is dropped.
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("crashed"), cv::MachineState::from_wire("stopped")), V{});
  // Both live, but a Monitor tab built while starting must offer the monitor once running.
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("starting"), cv::MachineState::from_wire("running")), V{"monitor"});
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("running"), cv::MachineState::from_wire("starting")), V{"monitor"});
  EXPECT_EQ(vm_tabs_dropped_by_state_change(cv::MachineState::from_wire("starting"), cv::MachineState::from_wire("starting")), V{});
}

}  // namespace
}  // namespace cv
