#pragma once
// What an image scan found: the `result` of a finished "scan" job.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/read_error.hpp"

namespace cv {

struct ScanFolder {
  std::string path;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  bool known = false;

  bool operator==(const ScanFolder&) const = default;
};

struct ScanResult {
  std::vector<nlohmann::json> found;  // kept unread; only their number is used
  std::vector<ScanFolder> folders;
  std::int64_t scanned_dirs = 0;
  std::int64_t elapsed_ms = 0;
  bool stopped_early = false;

  bool operator==(const ScanResult&) const = default;
};

ReadResult<ScanResult> scan_result_from_value(nlohmann::json value);
ReadResult<ScanResult> scan_result_from_text(std::string_view text);

void to_json(nlohmann::json& out, const ScanFolder& folder);
void to_json(nlohmann::json& out, const ScanResult& result);
std::string to_json_text(const ScanResult& result);

}  // namespace cv
