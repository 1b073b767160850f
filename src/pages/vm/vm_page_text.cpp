/*
 * Turns machine summaries, route text and problem codes into what the machine page shows, keeping
 * no state between calls. Tab keys are checked against kVmTabs, so that table decides both which
 * routes are valid and which tabs a state change can drop. Unknown input falls back to Overview,
 * an empty title or an Info notice.
 */
#include "pages/vm/vm_page_text.hpp"

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "format/sizes.hpp"

namespace cv {

bool is_vm_tab(std::string_view key) {
  for (const auto& t : kVmTabs) {
    if (t.key == key) return true;
  }
  return false;
}

VmTabRequest parse_vm_tab(std::string_view tab_text) {
  VmTabRequest req;
  std::string_view key = tab_text;
  // "hardware#net" gives key "hardware" and anchor "net"; "hardware#" gives an anchor that is
  // present but empty, unlike "hardware", which gives none.
  if (auto hash = tab_text.find('#'); hash != std::string_view::npos) {
    key = tab_text.substr(0, hash);
    req.anchor = std::string(tab_text.substr(hash + 1));
  }
  // An unknown key changes only the tab: the anchor parsed above stays in the request.
  req.key = is_vm_tab(key) ? std::string(key) : std::string("overview");
  return req;
}

std::string vm_accel_text(const VmSummary& vm) {
  if (!vm.state.is_live() || !vm.accel) return {};
  if (*vm.accel == "tcg") return "Software emulation";
  std::string up = *vm.accel;
  for (char& c : up) {
    // Only ASCII letters change, independent of the locale: "kvm" becomes "KVM".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up;
}

std::string vm_summary_line_text(const VmSummary& vm, bool overview_visible) {
  std::string line = std::to_string(vm.vcpus) + (vm.vcpus == 1 ? " vCPU" : " vCPUs");
  line += " \u00b7 " + format_mib(vm.memory_mib);
  if (vm.state.is_live() && !overview_visible && vm.uptime_s && *vm.uptime_s > 0) {
    line += " \u00b7 up " + format_duration(*vm.uptime_s);
  }
  return line;
}

std::string problem_title(std::string_view code) {
  if (code == "port-in-use") return "A port is in use";
  if (code == "missing-file") return "A file is missing";
  if (code == "guest-stopped") return "The virtual machine stopped";
  if (code == "qemu-exited") return "The virtual machine stopped unexpectedly";
  if (code == "qmp-unreachable") return "The virtual machine isn't responding";
  if (code == "tcg-fallback") return "Running in software emulation";
  if (code == "whpx-stuck-pause") return "The virtual machine paused while restarting";
  return {};
}

NoticeKind problem_notice_kind(std::string_view severity) {
  if (severity == "warning") return NoticeKind::Warning;
  if (severity == "error") return NoticeKind::Error;
  return NoticeKind::Info;
}

std::vector<std::string> vm_tabs_dropped_by_state_change(const MachineState& old_state,
                                                         const MachineState& new_state) {
  std::vector<std::string> dropped;
  const bool live_changed = old_state.is_live() != new_state.is_live();
  const bool starting_changed = (old_state == MachineState::Starting) != (new_state == MachineState::Starting);
  for (const auto& t : kVmTabs) {
    const bool keeps = t.key == "overview" || t.key == "logs";
    // A live change yields console, hardware, snapshots, monitor and transfer; a change of
    // "starting" alone yields just monitor. One condition covers both, so monitor is never listed
    // twice.
    if ((live_changed && !keeps) || (starting_changed && t.key == "monitor")) {
      dropped.emplace_back(t.key);
    }
  }
  return dropped;
}

}  // namespace cv
