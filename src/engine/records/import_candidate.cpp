/*
 * Translates import candidates to and from JSON with a single field table. The first six fields
 * describe the find itself, and the five lists after them carry the review details; readers and
 * writers share the table, so a field added to the struct also needs a row here.
 */
#include "engine/records/import_candidate.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<ImportCandidate>& record_desc<ImportCandidate>() {
  // Order matters as well as names: a candidate of just the first six elements counts as complete,
  // so the extension rows must stay behind them.
  static const FieldDesc<ImportCandidate> fields[] = {
      required<&ImportCandidate::source>("source"),
      required<&ImportCandidate::path>("path"),
      required<&ImportCandidate::name>("name"),
      defaulted<&ImportCandidate::summary>("summary"),
      required<&ImportCandidate::importable>("importable"),
      optional_field<&ImportCandidate::reason>("reason"),
      // What the import review added: a six-element candidate is a whole one.
      extension<&ImportCandidate::extra_args>("extra_args"),
      extension<&ImportCandidate::extra_devices>("extra_devices"),
      extension<&ImportCandidate::open_forwards>("open_forwards"),
      extension<&ImportCandidate::shared_folders>("shared_folders"),
      extension<&ImportCandidate::outside_files>("outside_files"),
  };
  static const RecordDesc<ImportCandidate> desc{"struct ImportCandidate", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<ImportCandidate> import_candidate_from_text(std::string_view text) {
  return records::read_text<ImportCandidate>(text);
}
ReadResult<ImportCandidate> import_candidate_from_value(nlohmann::json value) {
  return records::read_value<ImportCandidate>(std::move(value));
}
// Reads the scan reply as one list under one result, not entry by entry.
ReadResult<std::vector<ImportCandidate>> import_candidates_from_text(std::string_view text) {
  return records::read_text<std::vector<ImportCandidate>>(text);
}

void to_json(nlohmann::json& out, const ImportCandidate& candidate) { out = records::write_record(candidate); }
std::string to_json_text(const ImportCandidate& candidate) { return compact_json(records::write_record(candidate)); }

}  // namespace cv
