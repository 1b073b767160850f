#pragma once
// Followed jobs: a page that starts an operation answered with a Job follows it
// until its state is neither "queued" nor "running", updating its progress view
// from the event stream and from a poll of "api/jobs/{id}" every 1000 ms, then
// calls its completion handler once.

#include <functional>
#include <memory>

#include "engine/records/job.hpp"
#include "shell/app_model.hpp"

namespace cv {

// The kind's update step: store the job in the cell (done by the follower
// before calling it), then update the view; may be empty.
using JobUpdateStep = std::function<void(const Job& job)>;
using JobDone = std::function<void(const Job& job)>;

// Starts a follower for an active job; for a finished job calls on_done at once.
// The view belongs to the closures: capture it (or a weak handle) in them.
// A follower hears of the job through the model's subscribers and polls the
// model's engine; once the model is gone, it ends without calling anything more.
void follow_job(const AppModelPtr& model, const Job& job, JobUpdateStep update_step, JobDone on_done);
// The same, also ended quietly as soon as `owner` is gone: for closures that
// reach into something shorter-lived than the model (a test's frame).
void follow_job(const AppModelPtr& model, const Job& job, JobUpdateStep update_step, JobDone on_done,
                std::weak_ptr<const void> owner);

// Calls `on_end` once the model hears that the job has ended, without polling:
// for views that only start a job and leave its progress to the Jobs list. Ends
// quietly once `owner` or the model is gone.
void when_job_ends(const AppModelPtr& model, const Job& job, JobDone on_end, std::weak_ptr<const void> owner);

}  // namespace cv
