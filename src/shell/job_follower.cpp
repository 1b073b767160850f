/*
 * Watches a job until it ends, in one of two ways. follow_job registers a subscriber and starts a
 * one-second timer; events and poll replies both write the job into a shared cell, and the timer
 * tick reads that cell to decide whether to finish. when_job_ends uses a subscriber alone and
 * reacts within the update itself. Both check that the model and the owner still exist before
 * calling a caller's closure.
 */
#include "shell/job_follower.hpp"

#include <algorithm>

#include <glib.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"

namespace cv {

namespace {

using SharedJob = std::shared_ptr<Job>;

// What a follower's closures may still reach: the model it started under and its owner.
struct FollowerLife {
  // Weak, because the model's subscriber list holds closures that carry this struct; a strong
  // pointer would form a cycle and keep the model alive.
  std::weak_ptr<AppModel> model;
  std::weak_ptr<const void> owner;

  bool alive() const { return !model.expired() && !owner.expired(); }
};

struct JobFollower {
  std::string job_id;
  // Shared with the subscriber and with poll replies, which can arrive after the follower is
  // deleted.
  SharedJob job_cell;
  JobUpdateStep update_step;
  JobDone on_done;  // taken out when it runs
  FollowerLife life;
  JobSubscriber subscriber;
};

void update_followed_job(const FollowerLife& life, const SharedJob& cell, const JobUpdateStep& step,
                         const Job& job) {
  if (!life.alive()) return;
  *cell = job;
  if (step) step(job);
}

// The reply closure copies the life, cell and step instead of keeping the follower, which may be
// gone when the answer comes.
void poll_job(EngineClient client, std::string job_id, const JobFollower& follower) {
  run_on_worker([client = std::move(client), job_id = std::move(job_id)] { return fetch_job_call(client, job_id); },
                [life = follower.life, cell = follower.job_cell, step = follower.update_step](Result<Job> outcome) {
                  // A failed poll changes nothing; the next tick polls again.
                  if (outcome.ok()) update_followed_job(life, cell, step, outcome.value());
                });
}

// Takes a subscriber out of the model it started under.
void unsubscribe(const FollowerLife& life, const std::string& job_id, const JobSubscriber& subscriber) {
  const AppModelPtr model = life.model.lock();
  if (!model) return;
  // This exclusive borrow aborts the process if the subscriber map is being read, so a subscriber
  // may only be called once that read has been released.
  auto all = model->job_subscribers.write();
  const auto found = all->find(job_id);
  if (found == all->end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), subscriber), list.end());
  // Removing the last subscriber also drops the job's key, so ended jobs leave no empty lists
  // behind.
  if (list.empty()) all->erase(found);
}
void unsubscribe(const JobFollower& follower) { unsubscribe(follower.life, follower.job_id, follower.subscriber); }

gboolean watch_job(gpointer data) {
  auto* follower = static_cast<JobFollower*>(data);
  if (!follower->life.alive()) {
    unsubscribe(*follower);
    return G_SOURCE_REMOVE;
  }
  const Job job = *follower->job_cell;
  // Completion is noticed here and not in the event: if a job ends 300 ms after a tick, on_done
  // runs at the next one, about 700 ms later. The follower unsubscribes first, so no further
  // update reaches the step once on_done has run.
  if (!job_is_active(job)) {
    unsubscribe(*follower);
    JobDone done = std::move(follower->on_done);
    follower->on_done = nullptr;
    if (done) done(job);
    return G_SOURCE_REMOVE;
  }
  const AppModelPtr model = follower->life.model.lock();
  // Without an engine this tick sends nothing, but the timer goes on and polls again once a client
  // is set.
  if (std::optional<EngineClient> client = model->engine()) poll_job(std::move(*client), follower->job_id, *follower);
  return G_SOURCE_CONTINUE;
}

// GLib calls this when the timer source is removed, after watch_job has returned, so the follower
// stays valid throughout on_done.
void release_follower(gpointer data) { delete static_cast<JobFollower*>(data); }

}  // namespace

void follow_job(const AppModelPtr& model, const Job& job, JobUpdateStep update_step, JobDone on_done) {
  follow_job(model, job, std::move(update_step), std::move(on_done), std::weak_ptr<const void>(model));
}

void follow_job(const AppModelPtr& model, const Job& job, JobUpdateStep update_step, JobDone on_done,
                std::weak_ptr<const void> owner) {
  // For an ended job on_done runs before follow_job returns, so the caller must have its view
  // ready by then.
  if (!job_is_active(job)) {
    if (on_done) on_done(job);
    return;
  }
  FollowerLife life{model, std::move(owner)};
  auto cell = std::make_shared<Job>(job);
  auto subscriber = std::make_shared<std::function<void(const Job&)>>(
      [life, cell, update_step](const Job& received) { update_followed_job(life, cell, update_step, received); });
  (*model->job_subscribers.write())[job.id].push_back(subscriber);
  auto* follower = new JobFollower{job.id, std::move(cell), std::move(update_step), std::move(on_done),
                                   std::move(life), std::move(subscriber)};
  // The timer owns the follower; nothing else keeps it.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, &watch_job, follower, &release_follower);
}

void when_job_ends(const AppModelPtr& model, const Job& job, JobDone on_end, std::weak_ptr<const void> owner) {
  if (!job_is_active(job)) {
    if (on_end) on_end(job);
    return;
  }
  FollowerLife life{model, std::move(owner)};
  auto subscriber = std::make_shared<std::function<void(const Job&)>>();
  // The subscriber holds itself only weakly; the model's list keeps it until it ends.
  *subscriber = [life, id = job.id, on_end = std::move(on_end),
                 self = std::weak_ptr<std::function<void(const Job&)>>(subscriber)](const Job& received) {
    // Holds the running function alive while unsubscribe takes it out of the model's list.
    const JobSubscriber held = self.lock();
    if (!held) return;
    const bool ended = !job_is_active(received);
    // Unsubscribing comes before on_end, so on_end runs at most once. If only the owner is gone,
    // the entry stays until the job's next update.
    if (!life.alive() || ended) unsubscribe(life, id, held);
    if (ended && life.alive() && on_end) on_end(received);
  };
  (*model->job_subscribers.write())[job.id].push_back(std::move(subscriber));
}

}  // namespace cv
