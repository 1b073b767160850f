#pragma once
// The texts of the library's four summary tiles, computed from the sorted machines.

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

struct VmSummary;

struct StatTileText {
  std::string value;
  std::string second;  // beside the value; empty hides it
  std::string detail;  // under the value; empty hides it
};

struct LibraryTotals {
  StatTileText running;     // "Running"
  StatTileText memory;      // "Memory assigned"
  StatTileText disk;        // "Disk used"
  StatTileText attention;   // "Need attention"
};

// `machines` in library order (the attention detail lists names in that order);
// `host_memory_mib` 0 or less leaves the memory tile without its second line.
LibraryTotals library_totals(const std::vector<VmSummary>& machines, std::int64_t host_memory_mib);

// The tile's accessible label: caption, value and second line joined by spaces, trimmed.
std::string stat_tile_accessible_label(const std::string& caption, const StatTileText& text);

}  // namespace cv
