#pragma once
// The order of the library's machine tiles: stuck, crashed, live, stopped, other
// states; within a class by the lower-cased name, byte by byte. The other pages
// that compare names (images, import, the wizard) lower-case them the same way.

#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct VmSummary;

// Full Unicode lower-casing of a name (text that is not UTF-8: ASCII only).
std::string lower_name(std::string_view name);

// True when machine a comes before machine b in the library.
bool compare_machines(const VmSummary& a, const VmSummary& b);

// Stable sort by compare_machines; each name is lower-cased once. Called on the
// machine map's copy (id order), so machines that tie keep their id order.
void sort_library(std::vector<VmSummary>& machines);

}  // namespace cv
