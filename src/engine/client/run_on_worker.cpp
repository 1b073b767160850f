#include "engine/client/run_on_worker.hpp"

#include <gio/gio.h>

#include "engine/client/thread_handoff.hpp"

namespace cv {

EngineError internal_error(const std::string& what) {
  return EngineError{"Corrivan hit an internal error: " + what, std::nullopt, 0};
}

namespace detail {
namespace {

// The job goes from the main thread to a worker and back, and ends on whichever
// thread lets the task go last; each step takes it over from the one before.
void destroy_job(gpointer data) {
  handoff_acquire(data);
  delete static_cast<WorkerJob*>(data);
}

void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
  handoff_acquire(data);
  static_cast<WorkerJob*>(data)->run();
  handoff_release(data);
  g_task_return_pointer(task, nullptr, nullptr);
}

// Runs in the main context the task was made in, once the worker is done.
void job_done(GObject*, GAsyncResult* result, gpointer) {
  GTask* task = G_TASK(result);
  void* job = g_task_get_task_data(task);
  handoff_acquire(job);
  static_cast<WorkerJob*>(job)->deliver();
  handoff_release(job);
}

}  // namespace

void start_worker_job(std::unique_ptr<WorkerJob> job) {
  GTask* task = g_task_new(nullptr, nullptr, job_done, nullptr);
  WorkerJob* handed = job.release();
  g_task_set_task_data(task, handed, destroy_job);
  handoff_release(handed);
  g_task_run_in_thread(task, run_job);
  g_object_unref(task);
}

}  // namespace detail
}  // namespace cv
