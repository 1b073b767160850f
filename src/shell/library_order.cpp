/*
 * Orders machines by state class and then by lower-cased name. compare_machines builds its keys on
 * every call, while sort_library builds them once per machine and sorts positions instead of
 * summaries.
 */
#include "shell/library_order.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include <glib.h>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"

namespace cv {

std::string lower_name(std::string_view name) {
  if (name.empty()) return {};  // an empty view may hold no pointer at all, which GLib refuses
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
  }
  // Only the bytes A to Z change here; all others, including the invalid ones, are kept as they
  // are.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
// std::string's operator< compares as unsigned bytes with a prefix first,
// exactly the order the library asks for.
bool before(std::uint8_t class_a, const std::string& name_a, std::uint8_t class_b,
            const std::string& name_b) {
  // The name counts only within one class. There "alpha" precedes "Zeta" because both are
  // lower-cased; as raw bytes, Z (0x5A) would come before a (0x61).
  if (class_a != class_b) return class_a < class_b;
  return name_a < name_b;
}
}  // namespace

bool compare_machines(const VmSummary& a, const VmSummary& b) {
  return before(state_class(a.state), lower_name(a.name), state_class(b.state), lower_name(b.name));
}

void sort_library(std::vector<VmSummary>& machines) {
  if (machines.size() < 2) return;
  struct Key {
    std::uint8_t cls;
    std::string name;
  };
  std::vector<Key> keys;
  keys.reserve(machines.size());
  for (const auto& m : machines) keys.push_back({state_class(m.state), lower_name(m.name)});
  std::vector<std::size_t> order(machines.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices leaves keys and machines in place, so an index fits both. Order 2, 0, 1 means
  // the third machine comes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return before(keys[x].cls, keys[x].name, keys[y].cls, keys[y].name);
  });
  std::vector<VmSummary> sorted;
  sorted.reserve(machines.size());
  // Each index occurs once, so no summary is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(machines[i]));
  machines = std::move(sorted);
}

}  // namespace cv
