#pragma once
// The model's job map and its changes. Each change ends with the state's
// jobs_changed hook (the shell's Jobs button and list); pages follow the model's
// job_changed signal, which the map's change emits.

#include <string>

#include "engine/records/job.hpp"
#include "shell/page_context.hpp"

namespace cv {

struct AppState;

// The only way a Job enters the job map: the model's subscribers first, then the
// map (and the model's signal), then the Jobs button and list.
void apply_job_update(AppState& state, const Job& job);
// Drops the finished jobs; their later updates stay out of the map.
void clear_finished_jobs(AppState& state);
// POST "api/jobs/{id}/cancel" to the model's engine; a failure shows "Corrivan
// couldn't cancel that" over the shell's window.
void cancel_job(const PageContext& context, const std::string& job_id);

}  // namespace cv
