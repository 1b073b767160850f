#pragma once
// The road of every engine request: the work item runs on GIO's worker pool,
// its outcome comes back once on the GLib main context to the follow-up.
//
//   run_on_worker([c = client, id]() { return fetch_job_call(c, id); },
//                 [](Result<Job> job) { ... });
//
// A C++ exception inside the work becomes EngineError "Corrivan hit an
// internal error: {what}" (status 0), delivered to the follow-up like any other
// failure. Pass a weak guard (e.g. a page's weak_ptr) to drop the outcome
// when its page is gone; without one the follow-up always runs.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/client/engine_error.hpp"

namespace cv {

// How a program fault is written into an outcome of type R.
template <typename R>
struct FaultOutcome {
  // Outcome records of several results provide `static R from_fault(const EngineError&)`.
  static R make(const EngineError& e) { return R::from_fault(e); }
};
template <typename T>
struct FaultOutcome<Result<T, EngineError>> {
  static Result<T, EngineError> make(const EngineError& e) { return make_error(e); }
};
template <typename T>
struct FaultOutcome<Result<T, std::string>> {
  static Result<T, std::string> make(const EngineError& e) { return make_error(e.message); }
};

namespace detail {

struct WorkerJob {
  virtual ~WorkerJob() = default;
  virtual void run() = 0;      // on the worker thread
  virtual void deliver() = 0;  // on the main context, exactly once
};

// Starts the GTask; the job is consumed on a worker thread and delivered on the
// thread-default main context of the calling thread.
void start_worker_job(std::unique_ptr<WorkerJob> job);

template <typename Work, typename Then, typename Guard>
class WorkerJobOf final : public WorkerJob {
 public:
  using Outcome = std::decay_t<std::invoke_result_t<Work&>>;

  WorkerJobOf(Work work, Then then, Guard guard)
      : work_(std::move(work)), then_(std::move(then)), guard_(std::move(guard)) {}

  void run() override {
    try {
      outcome_.emplace((*work_)());
    } catch (const std::exception& e) {
      outcome_.emplace(FaultOutcome<Outcome>::make(internal_error(e.what())));
    } catch (...) {
      outcome_.emplace(FaultOutcome<Outcome>::make(internal_error("unknown exception")));
    }
    work_.reset();  // the work item and its inputs end on the worker thread
  }

  void deliver() override {
    // The follow-up (and what it holds of the main thread) ends here, on the main thread.
    std::optional<Then> then = std::move(then_);
    then_.reset();
    if (!then || !outcome_) return;
    if constexpr (!std::is_same_v<Guard, std::nullptr_t>) {
      auto alive = guard_.lock();
      if (!alive) return;
      (*then)(std::move(*outcome_));
    } else {
      (*then)(std::move(*outcome_));
    }
  }

 private:
  std::optional<Work> work_;
  std::optional<Then> then_;
  Guard guard_;
  std::optional<Outcome> outcome_;
};

}  // namespace detail

// Main thread only. `work` is moved to a worker thread; `then` runs later on the
// main context with the outcome (never inside this call).
template <typename Work, typename Then>
void run_on_worker(Work work, Then then) {
  detail::start_worker_job(std::make_unique<detail::WorkerJobOf<Work, Then, std::nullptr_t>>(
      std::move(work), std::move(then), nullptr));
}

// As above; the follow-up runs only while `guard` still points at something.
template <typename Work, typename Then, typename T>
void run_on_worker(Work work, Then then, std::weak_ptr<T> guard) {
  detail::start_worker_job(std::make_unique<detail::WorkerJobOf<Work, Then, std::weak_ptr<T>>>(
      std::move(work), std::move(then), std::move(guard)));
}

}  // namespace cv
