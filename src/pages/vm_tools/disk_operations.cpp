#include "pages/vm_tools/disk_operations.hpp"

namespace cv {

bool disks_are_free(std::string_view state) { return state == "stopped" || state == "crashed"; }

}  // namespace cv
