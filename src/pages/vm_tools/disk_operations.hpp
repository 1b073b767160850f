#pragma once
// Snapshots, clones and exports work on the disks, which are free only while the
// machine is not running.

#include <string_view>

#include "engine/records/machine_state.hpp"

namespace cv {

// "stopped" or "crashed": the disk operations are offered.
bool disks_are_free(const MachineState& state);

}  // namespace cv
