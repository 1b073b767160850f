// Fuzzes the text road of every record reader; the first byte picks the reader.
// Beyond not crashing, it checks three promises of the readers:
//  - a text-road failure carries its position;
//  - what a reader accepted, written back, reads as the same record;
//  - text the text road accepts, read as a generic value, gives the same record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/handoff.hpp"
#include "engine/records/image_entry.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "engine/records/json_text.hpp"
#include "engine/records/scan_result.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "engine/records/vm_summary.hpp"

namespace {

using nlohmann::json;

template <typename T>
json written(const T& record) {
  return json(record);
}
template <typename T>
json written(const std::vector<T>& list) {
  json out = json::array();
  for (const auto& element : list) out.push_back(json(element));
  return out;
}
template <typename T>
json written(const std::optional<T>& maybe) {
  return maybe ? written(*maybe) : json();
}

void require(bool promise) {
  if (!promise) __builtin_trap();
}

template <typename FromText>
void check(std::string_view text, FromText from_text) {
  auto read = from_text(text);
  if (!read.ok()) {
    require(read.error().has_position() && !read.error().message.empty());
    return;
  }
  auto again = from_text(cv::compact_json(written(read.value())));
  require(again.ok() && again.value() == read.value());
}

template <typename FromText, typename FromValue>
void check(std::string_view text, FromText from_text, FromValue from_value) {
  check(text, from_text);
  auto read = from_text(text);
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  auto from_generic = from_value(std::move(value));
  if (read.ok()) require(from_generic.ok() && from_generic.value() == read.value());
  if (!from_generic.ok()) require(!from_generic.error().has_position());
}

// The first byte's numbers stay as the seed corpus has them; those of the nested
// records (a forward, a template field, ...) go to the record they are read within.
void run(std::uint8_t which, std::string_view text) {
  switch (which % 29) {
    case 0: return check(text, cv::job_from_text, cv::job_from_value);
    case 1: return check(text, cv::jobs_from_text);
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: return check(text, cv::vm_summary_from_text, cv::vm_summary_from_value);
    case 3: return check(text, cv::vm_summaries_from_text);
    case 9: return check(text, cv::image_entry_from_text, cv::image_entry_from_value);
    case 10: return check(text, cv::image_entries_from_text);
    case 11: return check(text, cv::catalog_entry_from_text, cv::catalog_entry_from_value);
    case 12: return check(text, cv::catalog_entries_from_text);
    case 13:
    case 14: return check(text, cv::scan_result_from_text, cv::scan_result_from_value);
    case 15:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23: return check(text, cv::template_def_from_text, cv::template_def_from_value);
    case 16: return check(text, cv::template_defs_from_text);
    case 24: return check(text, cv::vm_snapshot_from_text, cv::vm_snapshot_from_value);
    case 25: return check(text, cv::vm_snapshots_from_text);
    case 26: return check(text, cv::import_candidate_from_text, cv::import_candidate_from_value);
    case 27: return check(text, cv::import_candidates_from_text);
    default: return check(text, cv::handoff_from_text, cv::handoff_from_value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  run(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
