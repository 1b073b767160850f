/*
 * Ties the scan records to their JSON form through one field table per struct. The readers and
 * writers below hold no field logic of their own: they name the record type, and the shared record
 * code works from its table.
 */
#include "engine/records/scan_result.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<ScanFolder>& record_desc<ScanFolder>() {
  static const FieldDesc<ScanFolder> fields[] = {
      required<&ScanFolder::path>("path"),
      required<&ScanFolder::count>("count"),
      required<&ScanFolder::bytes>("bytes"),
      required<&ScanFolder::known>("known"),
  };
  static const RecordDesc<ScanFolder> desc{"struct ScanFolder", fields};
  return desc;
}

template <>
const RecordDesc<ScanResult>& record_desc<ScanResult>() {
  // The members here are all marked defaulted, while those of ScanFolder are all marked required.
  // The elements of `found` stay raw JSON, so they need no table.
  static const FieldDesc<ScanResult> fields[] = {
      defaulted<&ScanResult::found>("found"),
      defaulted<&ScanResult::folders>("folders"),
      defaulted<&ScanResult::scanned_dirs>("scanned_dirs"),
      defaulted<&ScanResult::elapsed_ms>("elapsed_ms"),
      defaulted<&ScanResult::stopped_early>("stopped_early"),
  };
  static const RecordDesc<ScanResult> desc{"struct ScanResult", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<ScanResult> scan_result_from_value(nlohmann::json value) {
  return records::read_value<ScanResult>(std::move(value));
}
ReadResult<ScanResult> scan_result_from_text(std::string_view text) { return records::read_text<ScanResult>(text); }

// Assigns the whole of `out`, so whatever it held before is replaced, not merged.
void to_json(nlohmann::json& out, const ScanFolder& folder) { out = records::write_record(folder); }
void to_json(nlohmann::json& out, const ScanResult& result) { out = records::write_record(result); }
std::string to_json_text(const ScanResult& result) { return compact_json(records::write_record(result)); }

}  // namespace cv
