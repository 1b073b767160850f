/*
 * Reduces a finished scan's JSON to the few figures the panel needs and words them. The image list
 * is counted and left out before decoding, so thousands of entries are never copied. The text
 * functions work on the reduced record or on single values and keep no state.
 */
#include "pages/images/scan_findings.hpp"

#include <nlohmann/json.hpp>

#include "format/sizes.hpp"
#include "format/text_transforms.hpp"

namespace cv {

std::optional<ScanFindings> scan_findings_from_result(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  // A copy of each member except "found". A result without that member keeps the count at 0 and is
  // not refused for it.
  nlohmann::json light = nlohmann::json::object();
  std::size_t found = 0;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.key() != "found") {
      light[it.key()] = it.value();
      continue;
    }
    if (!it->is_array()) return std::nullopt;  // as the record reader would refuse it
    found = it->size();
  }
  auto decoded = scan_result_from_value(std::move(light));
  if (!decoded.ok()) return std::nullopt;
  ScanResult& r = decoded.value();
  return ScanFindings{found, std::move(r.folders), r.scanned_dirs, r.elapsed_ms, r.stopped_early};
}

// 1499 ms gives 1 and 1500 ms gives 2; 200 ms and negative values give 1, so a quick scan never
// reads as zero seconds.
std::int64_t scan_seconds(std::int64_t elapsed_ms) {
  const std::int64_t ms = elapsed_ms < 0 ? 0 : elapsed_ms;
  const std::int64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);  // (ms + 500) / 1000 without overflow
  return seconds < 1 ? 1 : seconds;
}

std::string scan_findings_line(const ScanFindings& f) {
  const std::size_t folders = f.folders.size();
  return "Found " + std::to_string(f.found) + (f.found == 1 ? " image" : " images") + " in " +
         std::to_string(folders) + (folders == 1 ? " folder" : " folders") + " \u00B7 looked through " +
         std::to_string(f.scanned_dirs) + " folders in " + format_duration(scan_seconds(f.elapsed_ms));
}

std::string scan_folder_caption(const ScanFolder& folder) {
  return std::to_string(folder.count) + (folder.count == 1 ? " file" : " files") + " \u00B7 " +
         format_bytes(folder.bytes);
}

// A missing message and an empty one are treated alike.
std::string scan_failure_text(const std::optional<std::string>& message) {
  return as_sentence(message && !message->empty() ? *message : std::string("The scan failed"));
}

}  // namespace cv
