/*
 * Maps machine summaries, with their port forwards and problems, to and from JSON, and copies
 * summaries out of the machine map. Each struct has a field table, and the readers and writers
 * pass the record type to shared code that looks the table up. The nested structs come first
 * because the VmSummary table refers to members that contain them. clone_vm_summaries stands apart
 * from the JSON work and uses the map alone.
 */
#include "engine/records/vm_summary.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<RuntimeForward>& record_desc<RuntimeForward>() {
  // The two ports are plain integers that start at 0 and are marked defaulted, so a port of 0
  // can't be told from one that was never given; the text members are optional and can be.
  static const FieldDesc<RuntimeForward> fields[] = {
      optional_field<&RuntimeForward::label>("label"),
      optional_field<&RuntimeForward::proto>("proto"),
      optional_field<&RuntimeForward::host_addr>("host_addr"),
      defaulted<&RuntimeForward::host_port>("host_port"),
      defaulted<&RuntimeForward::guest_port>("guest_port"),
  };
  static const RecordDesc<RuntimeForward> desc{"struct RuntimeForward", fields};
  return desc;
}

template <>
const RecordDesc<Problem>& record_desc<Problem>() {
  static const FieldDesc<Problem> fields[] = {
      required<&Problem::code>("code"),
      required<&Problem::severity>("severity"),
      required<&Problem::message>("message"),
      optional_field<&Problem::actions>("actions"),
  };
  static const RecordDesc<Problem> desc{"struct Problem", fields};
  return desc;
}

template <>
const RecordDesc<VmSummary>& record_desc<VmSummary>() {
  // The JSON key "template" maps to template_id because `template` is a C++ keyword. The plain
  // integers memory_mib and vcpus are marked defaulted, whereas figures such as rss_mib and pid
  // are optional and can be absent. `id`, `name` and `state` are the required ones.
  static const FieldDesc<VmSummary> fields[] = {
      required<&VmSummary::id>("id"),
      required<&VmSummary::name>("name"),
      optional_field<&VmSummary::template_id>("template"),
      optional_field<&VmSummary::engine>("engine"),
      optional_field<&VmSummary::os_hint>("os_hint"),
      required<&VmSummary::state>("state"),
      optional_field<&VmSummary::accel>("accel"),
      optional_field<&VmSummary::accel_fell_back>("accel_fell_back"),
      optional_field<&VmSummary::pid>("pid"),
      optional_field<&VmSummary::uptime_s>("uptime_s"),
      optional_field<&VmSummary::cpu_percent>("cpu_percent"),
      defaulted<&VmSummary::memory_mib>("memory_mib"),
      optional_field<&VmSummary::rss_mib>("rss_mib"),
      defaulted<&VmSummary::vcpus>("vcpus"),
      optional_field<&VmSummary::console>("console"),
      optional_field<&VmSummary::forwards>("forwards"),
      optional_field<&VmSummary::problems>("problems"),
      optional_field<&VmSummary::disk_bytes>("disk_bytes"),
  };
  static const RecordDesc<VmSummary> desc{"struct VmSummary", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

using records::read_text;
using records::read_value;
using records::record_desc;

ReadResult<VmSummary> vm_summary_from_text(std::string_view text) { return read_text<VmSummary>(text); }
ReadResult<VmSummary> vm_summary_from_value(nlohmann::json value) {
  return read_value<VmSummary>(std::move(value));
}
ReadResult<std::vector<VmSummary>> vm_summaries_from_text(std::string_view text) {
  return read_text<std::vector<VmSummary>>(text);
}
void to_json(nlohmann::json& out, const RuntimeForward& forward) { out = records::write_record(forward); }
void to_json(nlohmann::json& out, const Problem& problem) { out = records::write_record(problem); }
void to_json(nlohmann::json& out, const VmSummary& summary) { out = records::write_record(summary); }
std::string to_json_text(const VmSummary& summary) { return compact_json(records::write_record(summary)); }

// Returns independent copies, so later changes to the map don't reach the result, and an empty map
// gives an empty vector. The map key sets the order but isn't copied; the result carries just the
// id stored inside each summary. Byte order isn't numeric order: "vm10" comes before "vm2".
std::vector<VmSummary> clone_vm_summaries(const std::map<std::string, VmSummary>& machines) {
  std::vector<VmSummary> out;
  // Sized up front so that the loop never reallocates and moves summaries already copied.
  out.reserve(machines.size());
  for (const auto& [id, summary] : machines) out.push_back(summary);  // std::map: ascending byte order
  return out;
}


}  // namespace cv
