#pragma once
// A folder a job makes (a new machine, a clone, an import, an export) is recorded
// with the job before it exists and carries a marker file from the moment it appears
// until the job completes it: it is made under a temporary name beside its own, marked,
// then renamed into place. An engine killed half-way leaves the record and the marker
// (or the temporary folder): the next engine removes them (recover_interrupted_jobs),
// so nothing half-made stays hidden in the library or takes a name.
//
// A machine deleted with its files is first renamed out of the library to a remnant
// name, then removed: a kill in between leaves the machine or a remnant that the next
// start removes, never a machine with part of its files.

#include <filesystem>
#include <string>
#include <vector>

namespace cvd {

class JobTable;

inline constexpr const char* kUnfinishedMarker = ".corrivan-unfinished";

// Makes `folder` (0700) already marked for `owner` (a job's id, or what makes it):
// 0, or the errno of making it (EEXIST: the name is taken; try another).
int make_marked_folder(const std::string& folder, const std::string& owner);

// Records `folder` with the job, then make_marked_folder.
int make_job_folder(JobTable& jobs, const std::string& job, const std::string& folder);

// Records a folder already marked (make_marked_folder) with the job, and marks it as the job's.
int mark_job_folder(JobTable& jobs, const std::string& job, const std::string& folder);

// The job wrote everything the folder needs: the marker goes (and the folder is synced).
bool complete_job_folder(const std::string& folder);

// Whether `folder` is a real folder (no link) still marked by `job`.
bool marked_by_job(const std::string& folder, const std::string& job);

// Removes what the interrupted `job` left of `folder`: the folder while the job's marker
// is in it, and the temporary folders it was being made under.
void remove_job_folder_leftovers(const std::string& folder, const std::string& job);

// A free name in `machines_dir` for the machine `id` being deleted with its files.
std::filesystem::path deleting_folder(const std::filesystem::path& machines_dir, const std::string& id);

// What an earlier engine left half-done in the library folder: folders being made,
// machines being deleted (`deleted` names the machine) and folders still marked.
// Only at start, before any job runs.
struct LibraryRemnant {
  std::filesystem::path path;
  std::string deleted;  // the machine's id, for one being deleted; else ""
};
std::vector<LibraryRemnant> library_remnants(const std::filesystem::path& machines_dir);

}  // namespace cvd
