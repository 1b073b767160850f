#pragma once
// The model's job map and its changes. Each change ends with the state's
// jobs_changed hook (the shell's Jobs button and list); pages follow the model's
// job_changed signal, which the map's change emits.

#include <string>

#include "engine/records/job.hpp"

namespace cv {

// The only way a Job enters the job map: subscribers first, then the map (and the
// model's signal), then the Jobs button and list.
void apply_job_update(const Job& job);
// Drops the finished jobs; their later updates stay out of the map.
void clear_finished_jobs();
// POST "api/jobs/{id}/cancel"; a failure shows "Corrivan couldn't cancel that".
void cancel_job(const std::string& job_id);

}  // namespace cv
