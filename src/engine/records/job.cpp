/*
 * Reads and writes jobs through one field table and decides whether a job is still going. Only the
 * id and the state are required, so a sparse report still gives a usable Job.
 */
#include "engine/records/job.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

template <>
const RecordDesc<Job>& record_desc<Job>() {
  static const FieldDesc<Job> fields[] = {
      required<&Job::id>("id"),
      defaulted<&Job::kind>("kind"),
      defaulted<&Job::title>("title"),
      required<&Job::state>("state"),
      optional_field<&Job::progress>("progress"),
      optional_field<&Job::message>("message"),
      optional_field<&Job::vm_id>("vm_id"),
      optional_field<&Job::bytes_done>("bytes_done"),
      optional_field<&Job::bytes_total>("bytes_total"),
      optional_field<&Job::rate_bps>("rate_bps"),
      optional_field<&Job::stage>("stage"),
      optional_field<&Job::created>("created"),
      optional_field<&Job::finished>("finished"),
      optional_field<&Job::result>("result"),
  };
  // Static like the field table, so it is built once, on the first call, and can be returned by
  // reference.
  static const RecordDesc<Job> desc{"struct Job", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<Job> job_from_text(std::string_view text) { return records::read_text<Job>(text); }
ReadResult<Job> job_from_value(nlohmann::json value) { return records::read_value<Job>(std::move(value)); }
ReadResult<std::vector<Job>> jobs_from_text(std::string_view text) {
  return records::read_text<std::vector<Job>>(text);
}

void to_json(nlohmann::json& out, const Job& job) { out = records::write_record(job); }
std::string to_json_text(const Job& job) { return compact_json(records::write_record(job)); }

// The match is exact: "Running", an empty state or an unknown word all count as finished. A new
// waiting state must be added here, or its jobs will look done.
bool job_state_is_active(std::string_view state) { return state == "queued" || state == "running"; }
bool job_is_active(const Job& job) { return job_state_is_active(job.state); }

}  // namespace cv
