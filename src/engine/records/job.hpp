#pragma once
// One long operation of the engine (download, scan, clone, ...), as it is
// reported by the job replies and the "job" event messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/optional_json.hpp"
#include "engine/records/read_error.hpp"

namespace cv {

struct Job {
  std::string id;
  std::string kind;
  std::string title;
  std::string state;
  std::optional<double> progress;
  std::optional<std::string> message;
  std::optional<std::string> vm_id;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;
  std::optional<std::int64_t> rate_bps;
  std::optional<std::string> stage;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> finished;
  OptionalJson result;  // never holds a JSON null

  bool operator==(const Job&) const = default;
};

ReadResult<Job> job_from_text(std::string_view text);
ReadResult<Job> job_from_value(nlohmann::json value);
ReadResult<std::vector<Job>> jobs_from_text(std::string_view text);  // GET api/jobs

void to_json(nlohmann::json& out, const Job& job);
std::string to_json_text(const Job& job);

// A job is active while "queued" or "running"; every other state is finished.
bool job_state_is_active(std::string_view state);
bool job_is_active(const Job& job);

}  // namespace cv
