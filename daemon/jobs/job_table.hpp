#pragma once
// The jobs table: every long operation is a job. Thread-safe.
//
// A job starts `queued`, turns `running` when its worker starts, and ends `done`,
// `failed` (with a message) or `cancelled`, setting `finished`. Every change is a
// "job" event; finished jobs are written to $XDG_STATE_HOME/corrivan/jobs.json
// (the 200 most recent finished are kept across runs).
//
// Typical use from a module:
//   JobSpec request;  request.kind = "clone";  request.title = "Cloning " + name;  request.vm_id = id;
//   auto job = ctx.jobs.create(request);
//   respond(Reply::json(job));                      // "job started": the reply is the Job
//   ctx.jobs.on_cancel(id, [child] { child.terminate(); });
//   ctx.jobs.set_running(id);
//   JobProgress step;  step.progress = 0.5;  step.stage = "copying";  ctx.jobs.progress(id, step);
//   if (ctx.jobs.cancel_requested(id)) { ...remove half-made files...; ctx.jobs.finish_cancelled(id); }
//   ctx.jobs.finish_done(id, nlohmann::json{{"id", new_id}});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"

namespace cvd {

class EventHub;

// How a job cut off by the engine stopping ends, here and in the next engine.
inline constexpr const char* kJobStoppedMessage = "Corrivan's engine stopped before this finished.";

struct JobSpec {
  std::string kind;   // disk scan clone import export download snapshot create-vm install-qemu
  std::string title;
  std::optional<std::string> vm_id;
  bool cancellable = true;  // false: cancel answers 409 "{title} can't be stopped halfway; ..."
};

// Members to change; unset ones are kept.
struct JobProgress {
  std::optional<double> progress;  // 0.0-1.0
  std::optional<std::string> message;
  std::optional<std::string> stage;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;
  std::optional<std::int64_t> rate_bps;
};

// What a job was doing when an earlier engine ended without finishing it: the
// folder it was making and the helper program it ran, as recorded for the job.
struct InterruptedJob {
  std::string id;
  std::string kind;
  std::string work_folder;  // "" for none
  int child_pid = 0;        // 0 for none
  std::int64_t child_start = 0;  // the child's start time (clock ticks after boot)
  std::string child_boot;        // and the boot it ran in
};

// When process `pid` started (field 22 of /proc/<pid>/stat, clock ticks after
// boot), 0 when it's gone; and this boot's id. Together they tell a recorded
// child from a later process that got its pid.
std::int64_t process_start(int pid);
std::string boot_id();

struct JobError {
  unsigned status;      // 404 or 409
  std::string message;  // the system's own words
};

class JobTable {
 public:
  // `jobs_file` is read now: jobs that were active when the last engine ended become
  // `failed` "Corrivan's engine stopped before this finished.".
  JobTable(std::string jobs_file, EventHub& events);
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Returns the new Job as JSON (id `j-` + 12 random hex digits, state `queued`).
  nlohmann::json create(JobSpec request);
  // A queued job starts running. False when it won't run: cancelled while it
  // waited (or never made), so its worker gives up before doing anything.
  bool set_running(const std::string& id);
  void progress(const std::string& id, const JobProgress& update);
  void finish_done(const std::string& id, std::optional<nlohmann::json> result = std::nullopt);
  void finish_failed(const std::string& id, std::string message);
  void finish_cancelled(const std::string& id);

  // Cancel: a queued job ends `cancelled` at once; a running one gets its flag set and
  // its hook called (once, on the caller's thread; the hook must not block) and the
  // worker ends it with finish_cancelled.
  cv::Result<nlohmann::json, JobError> cancel(const std::string& id);
  void on_cancel(const std::string& id, std::function<void()> hook);
  bool cancel_requested(const std::string& id) const;
  // A job that can be cancelled only until some point (the QEMU install, until apt runs):
  // from then on a cancel answers 409 as for a job made with `cancellable` false.
  void set_cancellable(const std::string& id, bool cancellable);

  // Records the folder the job is about to make, before it is made (kept with the
  // job in jobs.json until the job ends), so the next engine can find it.
  void set_work_folder(const std::string& id, const std::string& folder);
  // Records the helper program the job runs now (0: none), with its start time.
  void set_child(const std::string& id, int pid);
  // Jobs that were active when the last engine ended, with what they recorded.
  std::vector<InterruptedJob> interrupted() const;
  // They have been dealt with: their records lose the folder and the child.
  void forget_interrupted();

  std::optional<nlohmann::json> get(const std::string& id) const;
  std::vector<nlohmann::json> list() const;    // oldest first
  std::vector<nlohmann::json> recent() const;  // active, or finished in the last 10 minutes
  bool any_active_for_vm(const std::string& vm_id, std::string* title = nullptr) const;

  // Engine stopping: cancel every active job and wait up to `wait_ms` for them to end;
  // those still active are recorded `failed` "Corrivan's engine stopped before this finished.".
  void stop_all(int wait_ms);
  // Whether stop_all has begun: a worker whose cancel comes from the engine stopping
  // (not from a user) may keep what it made for the next engine to resume.
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvd
