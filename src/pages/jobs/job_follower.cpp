/*
 * Follows one engine job to its end. The newest copy of the job lives in a shared cell with two
 * writers, a subscriber in the app state and a one-second poll, and both write through
 * update_followed_job. The timer callback reads that cell on each tick: an active job is polled
 * again, while an ended one drops its subscription, reports through on_done and stops the timer,
 * which frees the follower.
 */
#include "pages/jobs/job_follower.hpp"

#include <glib.h>

#include "app/app_state.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"

namespace cv {

namespace {

using SharedJob = std::shared_ptr<Job>;

struct JobFollower {
  std::string job_id;
  SharedJob job_cell;
  JobUpdateStep update_step;
  JobDone on_done;  // taken out when it runs
};

void update_followed_job(const SharedJob& cell, const JobUpdateStep& step, const Job& job) {
  *cell = job;
  if (step) step(job);
}

void poll_job(EngineClient client, std::string job_id, SharedJob cell, JobUpdateStep step) {
  run_on_worker([client = std::move(client), job_id = std::move(job_id)] { return fetch_job_call(client, job_id); },
                [cell = std::move(cell), step = std::move(step)](Result<Job> outcome) {
                  // A failed poll changes nothing; the next tick polls again.
                  if (outcome.ok()) update_followed_job(cell, step, outcome.value());
                });
}

gboolean watch_job(gpointer data) {
  auto* follower = static_cast<JobFollower*>(data);
  // A copy, since an update arriving while done runs may overwrite the cell; done keeps the state
  // that ended the job.
  const Job job = *follower->job_cell;
  if (!job_is_active(job)) {
    app()->job_subscribers.write()->erase(follower->job_id);
    JobDone done = std::move(follower->on_done);
    follower->on_done = nullptr;
    if (done) done(job);
    return G_SOURCE_REMOVE;
  }
  if (std::optional<EngineClient> client = engine_client(*app()))
    poll_job(std::move(*client), follower->job_id, follower->job_cell, follower->update_step);
  return G_SOURCE_CONTINUE;
}

void release_follower(gpointer data) { delete static_cast<JobFollower*>(data); }

}  // namespace

void follow_job(const Job& job, JobUpdateStep update_step, JobDone on_done) {
  if (!job_is_active(job)) {
    if (on_done) on_done(job);
    return;
  }
  // Shared rather than owned by the follower alone: a poll still in flight when the timer ends
  // writes its reply here after the follower is deleted.
  auto cell = std::make_shared<Job>(job);
  auto subscriber = std::make_shared<std::function<void(const Job&)>>(
      [cell, update_step](const Job& received) { update_followed_job(cell, update_step, received); });
  (*app()->job_subscribers.write())[job.id].push_back(std::move(subscriber));
  auto* follower = new JobFollower{job.id, std::move(cell), std::move(update_step), std::move(on_done)};
  // The timer owns the follower; nothing else keeps it.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, &watch_job, follower, &release_follower);
}

}  // namespace cv
