#pragma once
// What an image scan found, as the scan panel reads it from the job's result, and
// the panel's texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/scan_result.hpp"

namespace cv {

// A finished scan's result without its list of images: a scan may find
// thousands, and the panel says only how many.
struct ScanFindings {
  std::size_t found = 0;
  std::vector<ScanFolder> folders;
  std::int64_t scanned_dirs = 0;
  std::int64_t elapsed_ms = 0;
  bool stopped_early = false;
};

// Decoded as a ScanResult would be, reading only the length of "found";
// nothing when the result does not decode.
std::optional<ScanFindings> scan_findings_from_result(const nlohmann::json& result);

// Whole seconds, rounded, and never less than one.
std::int64_t scan_seconds(std::int64_t elapsed_ms);

// "Found {} image(s) in {} folder(s) · looked through {} folders in {}".
std::string scan_findings_line(const ScanFindings& findings);

// "{} file(s) · {size}".
std::string scan_folder_caption(const ScanFolder& folder);

// The failed scan's message as a sentence, or "The scan failed.".
std::string scan_failure_text(const std::optional<std::string>& message);

}  // namespace cv
