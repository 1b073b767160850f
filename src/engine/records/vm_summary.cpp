#include "engine/records/vm_summary.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<RuntimeForward>& record_desc<RuntimeForward>() {
  static const FieldDesc<RuntimeForward> fields[] = {
      optional_field<&RuntimeForward::label>("label"),
      optional_field<&RuntimeForward::proto>("proto"),
      optional_field<&RuntimeForward::host_addr>("host_addr"),
      defaulted<&RuntimeForward::host_port>("host_port"),
      defaulted<&RuntimeForward::guest_port>("guest_port"),
  };
  static const RecordDesc<RuntimeForward> desc{"struct RuntimeForward", "", fields};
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
  static const RecordDesc<Problem> desc{"struct Problem", "struct Problem with 4 elements", fields};
  return desc;
}

template <>
const RecordDesc<VmSummary>& record_desc<VmSummary>() {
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
  static const RecordDesc<VmSummary> desc{"struct VmSummary", "struct VmSummary with 18 elements", fields};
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
ReadResult<RuntimeForward> forward_from_text(std::string_view text) { return read_text<RuntimeForward>(text); }
ReadResult<RuntimeForward> forward_from_value(nlohmann::json value) {
  return read_value<RuntimeForward>(std::move(value));
}
ReadResult<Problem> problem_from_text(std::string_view text) { return read_text<Problem>(text); }
ReadResult<Problem> problem_from_value(nlohmann::json value) { return read_value<Problem>(std::move(value)); }

ReadResult<std::optional<std::vector<RuntimeForward>>> forwards_from_text(std::string_view text) {
  return read_text<std::optional<std::vector<RuntimeForward>>>(text);
}
ReadResult<std::optional<std::vector<RuntimeForward>>> forwards_from_value(nlohmann::json value) {
  return read_value<std::optional<std::vector<RuntimeForward>>>(std::move(value));
}
ReadResult<std::optional<std::vector<Problem>>> problems_from_text(std::string_view text) {
  return read_text<std::optional<std::vector<Problem>>>(text);
}
ReadResult<std::optional<std::vector<Problem>>> problems_from_value(nlohmann::json value) {
  return read_value<std::optional<std::vector<Problem>>>(std::move(value));
}
ReadResult<std::optional<std::vector<std::string>>> strings_from_text(std::string_view text) {
  return read_text<std::optional<std::vector<std::string>>>(text);
}
ReadResult<std::optional<std::vector<std::string>>> strings_from_value(nlohmann::json value) {
  return read_value<std::optional<std::vector<std::string>>>(std::move(value));
}

std::optional<std::size_t> vm_summary_field_index(std::string_view key) {
  return records::field_index<VmSummary>(key);
}
std::optional<std::size_t> forward_field_index(std::string_view key) {
  return records::field_index<RuntimeForward>(key);
}
std::optional<std::size_t> problem_field_index(std::string_view key) { return records::field_index<Problem>(key); }

void to_json(nlohmann::json& out, const RuntimeForward& forward) { out = records::write_record(forward); }
void to_json(nlohmann::json& out, const Problem& problem) { out = records::write_record(problem); }
void to_json(nlohmann::json& out, const VmSummary& summary) { out = records::write_record(summary); }
std::string to_json_text(const VmSummary& summary) { return compact_json(records::write_record(summary)); }

VmSummary clone_vm_summary(const VmSummary& summary) { return summary; }

std::vector<VmSummary> clone_vm_summaries(const std::map<std::string, VmSummary>& machines) {
  std::vector<VmSummary> out;
  out.reserve(machines.size());
  for (const auto& [id, summary] : machines) out.push_back(summary);  // std::map: ascending byte order
  return out;
}

std::vector<RuntimeForward> clone_forwards(const std::vector<RuntimeForward>& forwards) { return forwards; }
Problem clone_problem(const Problem& problem) { return problem; }

bool vm_summary_equal(const VmSummary& a, const VmSummary& b) { return a == b; }
bool forwards_equal(const std::vector<RuntimeForward>& a, const std::vector<RuntimeForward>& b) { return a == b; }
bool problems_equal(const std::vector<Problem>& a, const std::vector<Problem>& b) { return a == b; }

}  // namespace cv
