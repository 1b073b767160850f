#pragma once
// The screenshot tour: the main window through a fixed list of views, light
// then dark, each captured into "{dir}/linux-native-{name}-{theme}.png", then
// the Jobs popover, the settings window, its QEMU page and the About window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {

struct VmSummary;

struct SnapshotShot {
  std::string name;
  std::shared_ptr<std::function<void()>> navigate;
  unsigned delay_ms = 0;
};
using SnapshotShots = std::shared_ptr<const std::vector<SnapshotShot>>;

struct SnapshotMachines {
  std::optional<std::string> running;  // ids
  std::optional<std::string> stopped;
};

// `wanted_*`: the lower-cased starts of names from the environment, if set.
SnapshotMachines choose_snapshot_machines(std::vector<VmSummary> vms, const std::optional<std::string>& wanted_vm,
                                          const std::optional<std::string>& wanted_stopped);
std::vector<SnapshotShot> build_snapshot_shots(const SnapshotMachines& machines);
// Whole seconds: an optional "+" then digits; anything else is 0.
std::uint64_t parse_warmup_seconds(const char* text);
// Seconds as milliseconds, held in 32 bits without wrapping.
std::uint32_t warmup_ms(std::uint64_t seconds);

void run_snapshot_tour(const std::string& dir, int attempt);
void take_snapshot_shot(const std::string& dir, const SnapshotShots& shots, std::size_t index,
                        const std::string& theme);

}  // namespace cv
