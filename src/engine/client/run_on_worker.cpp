#include "engine/client/run_on_worker.hpp"

#include <gio/gio.h>

namespace cv {

EngineError internal_error(const std::string& what) {
  return EngineError{"Corrivan hit an internal error: " + what, std::nullopt, 0};
}

namespace detail {
namespace {

void destroy_job(gpointer data) { delete static_cast<WorkerJob*>(data); }

void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
  static_cast<WorkerJob*>(data)->run();
  g_task_return_pointer(task, nullptr, nullptr);
}

// Runs in the main context the task was made in, once the worker is done.
void job_done(GObject*, GAsyncResult* result, gpointer) {
  GTask* task = G_TASK(result);
  static_cast<WorkerJob*>(g_task_get_task_data(task))->deliver();
}

}  // namespace

void start_worker_job(std::unique_ptr<WorkerJob> job) {
  GTask* task = g_task_new(nullptr, nullptr, job_done, nullptr);
  g_task_set_task_data(task, job.release(), destroy_job);
  g_task_run_in_thread(task, run_job);
  g_object_unref(task);
}

}  // namespace detail
}  // namespace cv
