#pragma once
// Reading engine replies into records, with the failure text the user sees:
// "{path}: {reading error}" (the error text ends with its line and column).
// The engine client wraps the text into its error value (no field, status 0).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/read_error.hpp"
#include "engine/result.hpp"

namespace cv {

struct Job;
struct VmSummary;
struct ImageEntry;
struct CatalogEntry;
struct TemplateDef;
struct VmSnapshot;
struct ImportCandidate;

template <typename T>
using ReplyResult = Result<T, std::string>;

// "{path}: {message}".
std::string reply_read_message(std::string_view path, const ReadError& error);

// GET api/jobs/{id} and other single-job replies read from text.
ReplyResult<Job> job_from_reply(std::string_view path, std::string_view body);
// The job a POST started, from the reply already read into a value: the
// message is the reading error alone, without the path.
ReplyResult<Job> started_job_from_value(nlohmann::json value);

ReplyResult<std::vector<VmSummary>> vm_summaries_from_reply(std::string_view body);     // api/vms
ReplyResult<std::vector<Job>> jobs_from_reply(std::string_view body);                   // api/jobs
ReplyResult<std::vector<ImageEntry>> image_entries_from_reply(std::string_view body);   // api/images
ReplyResult<std::vector<CatalogEntry>> catalog_entries_from_reply(std::string_view body);  // api/catalog
ReplyResult<std::vector<TemplateDef>> template_defs_from_reply(std::string_view body);  // api/templates
ReplyResult<std::vector<ImportCandidate>> import_candidates_from_reply(std::string_view body);  // api/import/scan
// api/vms/{id}/snapshots: the caller passes the path it requested.
ReplyResult<std::vector<VmSnapshot>> vm_snapshots_from_reply(std::string_view path, std::string_view body);

}  // namespace cv
