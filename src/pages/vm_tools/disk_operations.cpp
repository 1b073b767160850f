/*
 * Leaves the whole decision to the machine state's is_off.
 */
#include "pages/vm_tools/disk_operations.hpp"

namespace cv {

bool disks_are_free(const MachineState& state) { return state.is_off(); }

}  // namespace cv
