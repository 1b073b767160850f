#pragma once
// One disk snapshot of a machine (GET api/vms/{id}/snapshots).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/read_error.hpp"

namespace cv {

struct VmSnapshot {
  std::string tag;
  std::optional<std::int64_t> vm_size;  // 0 is a value: a disk-only snapshot
  std::optional<std::string> date;      // ISO 8601

  bool operator==(const VmSnapshot&) const = default;
};

ReadResult<VmSnapshot> vm_snapshot_from_text(std::string_view text);
ReadResult<VmSnapshot> vm_snapshot_from_value(nlohmann::json value);
ReadResult<std::vector<VmSnapshot>> vm_snapshots_from_text(std::string_view text);

void to_json(nlohmann::json& out, const VmSnapshot& snapshot);
std::string to_json_text(const VmSnapshot& snapshot);

}  // namespace cv
