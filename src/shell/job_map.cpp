/*
 * Passes job updates to followers, the model and the Jobs button in that order, and sends cancel
 * requests. Cancelling does not touch the map; a job's state changes there only through
 * apply_job_update.
 */
#include "shell/job_map.hpp"

#include <vector>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "shell/app_state.hpp"
#include "ui/dialogs.hpp"

namespace cv {

namespace {
void notify_jobs_changed(const AppState& state) {
  if (state.jobs_changed) state.jobs_changed();
}
}  // namespace

void apply_job_update(AppState& state, const Job& job) {
  // The list is copied so that the read borrow ends before the calls: a subscriber may unsubscribe
  // itself, and that needs the exclusive borrow.
  std::vector<JobSubscriber> subscribers;
  {
    auto all = state.model->job_subscribers.read();
    if (auto found = all->find(job.id); found != all->end()) subscribers = found->second;
  }
  for (const auto& subscriber : subscribers) (*subscriber)(job);

  // A refused update has still reached the followers above; only the redraw is skipped.
  if (!state.model->put_job(job)) return;
  notify_jobs_changed(state);
}

void clear_finished_jobs(AppState& state) {
  state.model->clear_finished_jobs();
  notify_jobs_changed(state);
}

void cancel_job(const PageContext& context, const std::string& job_id) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client), path = job_cancel_path(job_id)] { return cancel_call(client, path); },
                [shell = context.shell](Result<Json> outcome) {
                  if (!outcome.ok())
                    show_error_dialog(shell->window(), "Corrivan couldn't cancel that", outcome.error().message);
                });
}

}  // namespace cv
