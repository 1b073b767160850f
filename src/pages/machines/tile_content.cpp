/*
 * Derives what a tile shows from one machine summary, as plain values and with no state kept
 * between calls. Facts, chips and buttons come back as vectors in display order; facts_signature
 * folds the facts into one string and footer_signature does the same for chips and buttons
 * together, so a caller can compare strings instead of lists. The machine's state decides which
 * facts and which power button are picked.
 */
#include "pages/machines/tile_content.hpp"

#include <algorithm>
#include <cmath>

#include "engine/records/vm_summary.hpp"
#include "format/labels.hpp"
#include "format/machine_state.hpp"
#include "format/power_actions.hpp"
#include "format/sizes.hpp"
#include "history/usage_history.hpp"

namespace cv {

// Units are cut off, not rounded: 119 gives "1 min" and 3599 gives "59 min".
std::string tile_uptime_text(std::int64_t uptime_s) {
  const std::int64_t s = std::max<std::int64_t>(uptime_s, 0);
  if (s >= 3600) return format_duration(s);
  if (s >= 60) return std::to_string(s / 60) + " min";
  return std::to_string(s) + " s";
}

std::vector<TileFact> tile_facts(const VmSummary& vm) {
  std::vector<TileFact> facts;
  facts.push_back({"vCPUs", std::to_string(vm.vcpus), false});
  facts.push_back({"Memory", format_mib(vm.memory_mib), false});
  if (vm.state.is_live()) {
    // Starts as the missing value, so a live machine without a reading still keeps its CPU fact.
    std::string cpu(kMissingValue);
    if (vm.cpu_percent) {
      const double share = cpu_share_percent(*vm.cpu_percent, vm.vcpus);
      // Not a number reads as 0 rather than an unprintable value.
      const long rounded = std::isnan(share) ? 0 : std::lround(share);
      cpu = std::to_string(rounded) + " %";
    }
    // Other live states show the figure without the sparkline.
    facts.push_back({"CPU", cpu, vm.state == MachineState::Running});
    facts.push_back({"Uptime", vm.uptime_s ? tile_uptime_text(*vm.uptime_s) : std::string(kMissingValue),
                     false});
  } else {
    facts.push_back({"Disk", format_bytes(vm.disk_bytes.value_or(0)), false});
  }
  return facts;
}

std::string facts_signature(const std::vector<TileFact>& facts) {
  std::string sig;
  for (const auto& f : facts) {
    if (!sig.empty()) sig += ';';
    sig += f.label;
    sig += '=';
    sig += f.value;
    if (f.sparkline) sig += "~";
  }
  return sig;
}

std::vector<TileChip> tile_chips(const VmSummary& vm) {
  std::vector<TileChip> chips;
  if (vm.state.is_live() && vm.accel && !vm.accel->empty()) {
    // "tcg" is QEMU's software emulation; any other accelerator gets the accent.
    chips.push_back({or_unknown(*vm.accel), false, *vm.accel != "tcg"});
  }
  if (vm.forwards) {
    for (const auto& fw : *vm.forwards) {
      std::string name = port_service_name(fw.label.value_or(""), fw.guest_port);
      // A host port of 0 or less is left out; 8080 adds " :8080".
      if (fw.host_port > 0) name += " :" + std::to_string(fw.host_port);
      chips.push_back({std::move(name), true, false});
    }
  }
  return chips;
}

std::vector<TileButton> tile_buttons(const VmSummary& vm) {
  std::vector<TileButton> buttons;
  const std::optional<std::string> no_engine;
  const MachineState& state = vm.state;
  // Tested first, so a stuck machine offers relaunch whatever power_action_enabled would allow.
  if (state == MachineState::Stuck) {
    buttons.push_back({"relaunch", "view-refresh-symbolic", "Relaunch", true});
  } else if (power_action_enabled(state, "start", no_engine)) {
    buttons.push_back({"start", "media-playback-start-symbolic", "Start", false});
  } else if (state == MachineState::Paused) {
    buttons.push_back({"resume", "media-playback-start-symbolic", "Resume", false});
  } else if (power_action_enabled(state, "shutdown", no_engine)) {
    buttons.push_back({"shutdown", "system-shutdown-symbolic", "Shut down", false});
  }
  if (vm.console.value_or(false) && (state == MachineState::Running || state == MachineState::Paused)) {
    buttons.push_back({"console", "video-display-symbolic", std::nullopt, false});
  }
  return buttons;
}

std::string footer_signature(const std::vector<TileChip>& chips, const std::vector<TileButton>& buttons) {
  std::string sig;
  for (const auto& c : chips) {
    sig += c.text;
    // The character after \x1f must not be a hex digit: "\x1fa" would be read as one longer
    // escape.
    sig += c.monospace ? "\x1fm" : "\x1f-";
    sig += c.accent ? "a" : "-";
    sig += '\x1e';
  }
  sig += '|';
  for (const auto& b : buttons) {
    // The action alone is enough, because tile_buttons gives each action a fixed icon, label and
    // look.
    sig += b.action;
    sig += '\x1e';
  }
  return sig;
}

// The pointer leads into the summary's own list, so it must not outlive that list.
const Problem* first_error_problem(const VmSummary& vm) {
  if (!vm.problems) return nullptr;
  for (const auto& p : *vm.problems) {
    if (p.severity == "error") return &p;
  }
  return nullptr;
}

bool tile_needs_attention(const VmSummary& vm) {
  return first_error_problem(vm) != nullptr || vm.state.needs_attention();
}

}  // namespace cv
