/*
 * Reduces the machine list to the summary tiles' texts in one pass, gathering sums and names first
 * and formatting them at the end. Memory counts live machines alone, while disk counts each
 * machine whatever its state. Nothing is kept between calls.
 */
#include "pages/machines/library_totals.hpp"

#include <limits>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "format/sizes.hpp"

namespace cv {

namespace {
// Engine figures are summed without overflow; a negative figure adds nothing.
std::int64_t add_saturating(std::int64_t total, std::int64_t value) {
  if (value <= 0) return total;
  // The value is positive here, so this subtraction cannot overflow. With total at max - 5 and
  // value 10, total exceeds max - 10 and the result stays at max.
  if (total > std::numeric_limits<std::int64_t>::max() - value) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total + value;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}
}  // namespace

LibraryTotals library_totals(const std::vector<VmSummary>& machines, std::int64_t host_memory_mib) {
  std::int64_t live = 0;
  std::int64_t memory = 0;
  std::int64_t disk = 0;
  std::int64_t attention = 0;
  std::string names;
  for (const auto& vm : machines) {
    if (vm.state.is_live()) {
      ++live;
      memory = add_saturating(memory, vm.memory_mib);
    }
    disk = add_saturating(disk, vm.disk_bytes.value_or(0));
    bool needs = vm.state.needs_attention();
    // The problem list is read only when the state alone does not ask for attention, and the first
    // error ends the search, so a machine is counted and named once.
    if (!needs && vm.problems) {
      for (const auto& p : *vm.problems) {
        if (p.severity == "error") {
          needs = true;
          break;
        }
      }
    }
    if (needs) {
      ++attention;
      if (!names.empty()) names += ", ";
      names += vm.name;
    }
  }
  LibraryTotals t;
  t.running = {std::to_string(live), "/ " + std::to_string(machines.size()), ""};
  t.memory = {format_mib(memory), host_memory_mib > 0 ? "/ " + format_mib(host_memory_mib) : "", ""};
  t.disk = {format_bytes(disk), "", ""};
  t.attention = {std::to_string(attention), "", names};
  return t;
}

std::string stat_tile_accessible_label(const std::string& caption, const StatTileText& text) {
  return trim(caption + " " + text.value + " " + text.second);
}

}  // namespace cv
