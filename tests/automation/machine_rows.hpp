/*
 * Makes machine summaries from short argument lists, so a table row can state its machines inline,
 * and turns a list of them into a map by id, where the later of two equal ids replaces the
 * earlier.
 */
#pragma once
// Machine summaries for the automation modes' choice tables.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/records/vm_summary.hpp"

namespace cvtest {

inline cv::VmSummary vm(const std::string& id, const std::string& name, const std::string& state,
                        std::optional<std::string> engine = std::nullopt) {
  cv::VmSummary v;
  v.id = id;
  v.name = name;
  v.state = cv::MachineState::from_wire(state);
  v.engine = std::move(engine);
  return v;
}

inline std::map<std::string, cv::VmSummary> by_id(const std::vector<cv::VmSummary>& list) {
  std::map<std::string, cv::VmSummary> out;
  for (const auto& v : list) out[v.id] = v;
  return out;
}

}  // namespace cvtest
