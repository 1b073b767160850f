#pragma once
// A folder a job makes (a new machine, a clone, an import, an export) is recorded
// with the job before it exists and carries a marker file until the job completes
// it. An engine killed half-way leaves the record and the marker: the next engine
// removes the folder (recover_interrupted_jobs), so nothing half-made stays hidden
// in the library or takes a name.

#include <string>

namespace cvd {

class JobTable;

inline constexpr const char* kUnfinishedMarker = ".corrivan-unfinished";

// Records `folder` with the job, makes it (0700) and marks it. 0, or the errno of
// mkdir (EEXIST: try another name) or of writing the marker (the folder is gone again).
int make_job_folder(JobTable& jobs, const std::string& job, const std::string& folder);

// The same for a folder made just before the job was (nothing in it yet).
int mark_job_folder(JobTable& jobs, const std::string& job, const std::string& folder);

// The job wrote everything the folder needs: the marker goes (and the folder is synced).
bool complete_job_folder(const std::string& folder);

// Whether `folder` is a real folder (no link) still marked by `job`.
bool marked_by_job(const std::string& folder, const std::string& job);

}  // namespace cvd
