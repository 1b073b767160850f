/*
 * Gives snapshots their JSON form with a single field table, which the readers for one snapshot,
 * for a list and for a parsed value share with the writers.
 */
#include "engine/records/vm_snapshot.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<VmSnapshot>& record_desc<VmSnapshot>() {
  // `tag` alone is marked required. The other two are std::optional members, so a size of 0 stays
  // distinct from no size at all.
  static const FieldDesc<VmSnapshot> fields[] = {
      required<&VmSnapshot::tag>("tag"),
      optional_field<&VmSnapshot::vm_size>("vm_size"),
      optional_field<&VmSnapshot::date>("date"),
  };
  static const RecordDesc<VmSnapshot> desc{"struct VmSnapshot", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<VmSnapshot> vm_snapshot_from_text(std::string_view text) { return records::read_text<VmSnapshot>(text); }
ReadResult<VmSnapshot> vm_snapshot_from_value(nlohmann::json value) {
  return records::read_value<VmSnapshot>(std::move(value));
}
// The vector type argument makes the text's top level a list of snapshots rather than a single
// one.
ReadResult<std::vector<VmSnapshot>> vm_snapshots_from_text(std::string_view text) {
  return records::read_text<std::vector<VmSnapshot>>(text);
}

void to_json(nlohmann::json& out, const VmSnapshot& snapshot) { out = records::write_record(snapshot); }
std::string to_json_text(const VmSnapshot& snapshot) { return compact_json(records::write_record(snapshot)); }

}  // namespace cv
