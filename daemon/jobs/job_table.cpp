/*
 * Holds the jobs in memory behind one mutex and mirrors them to a JSON file, so the next engine
 * can tell what the last one left. A job goes from queued to running to done, failed or cancelled;
 * workers end it through Impl::end, which ignores jobs that have already ended. Methods change an
 * entry and copy a snapshot under the lock, then run hooks and publish events after releasing it,
 * because those may call back into the table. At start the constructor fails the jobs found active
 * and lists what they left; that list is read with interrupted() and dropped with
 * forget_interrupted().
 */
#include "jobs/job_table.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "engine/records/job.hpp"
#include "engine/records/json_members.hpp"
#include "events/event_hub.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
// Active jobs don't count towards this limit.
constexpr std::size_t kKeepFinished = 200;
constexpr std::int64_t kRecentSeconds = 10 * 60;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Outside the unnamed namespace: JobTable::Impl holds these, and a batched build
// treats this file as an included one.
struct JobEntry {
  cv::Job job;
  // Consulted by cancel() only; stop_all() reaches the job whatever this says.
  bool cancellable = true;
  // Remembered so that a hook registered after the cancel still runs.
  bool cancel_requested = false;
  bool cut_off = false;  // cancelled by the engine stopping, not by a user
  // Moved out when it is used, so it runs at most once.
  std::function<void()> cancel_hook;
  // Engine-private, kept in jobs.json only: what a killed engine leaves for the next.
  std::string work_folder;
  json child;  // {"pid", "start", "boot"} or null

  bool active() const { return cv::job_is_active(job); }
  json value() const { return json(job); }  // the records writer: absent members left out
  json stored() const {
    json v = value();
    if (!work_folder.empty()) v["work_folder"] = work_folder;
    if (!child.is_null()) v["child"] = child;
    return v;
  }
};

// The start time in clock ticks since boot, or 0 when it can't be read. Pids are reused, so a pid
// identifies a process only together with this and the boot id.
std::int64_t process_start(int pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  const std::string& text = stat.value();
  // The program's name stands in parentheses and may itself contain spaces or a ')', so fields are
  // counted from the last ')'.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  // The name is field 2 and each space after it begins the next one, so the first space leads to
  // field 3, the state. Field 22 is the start time.
  int field = 2;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != ' ') continue;
    if (++field == 22) return std::strtoll(text.c_str() + i + 1, nullptr, 10);
  }
  return 0;
}

// The kernel makes a new one at each boot, and start ticks are comparable only within one boot.
// Empty when it can't be read.
std::string boot_id() {
  auto text = read_whole_file("/proc/sys/kernel/random/boot_id");
  std::string id = text.ok() ? text.value() : std::string();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

namespace {

// Changes the record only; saving and publishing are left to the caller.
void mark_stopped_before_finish(cv::Job& job) {
  job.state = "failed";
  job.message = kJobStoppedMessage;
  job.finished = unix_now();
}

// A child record as set_child writes it: {"pid", "start", "boot"}.
bool child_record_whole(const json& child) {
  // Decides only whether a warning is logged: a damaged record is still read by interrupted_job.
  const json* pid = cv::json_member(child, "pid");
  const json* start = cv::json_member(child, "start");
  return pid && pid->is_number_integer() && start && start->is_number_integer() && cv::json_text(child, "boot");
}

// What a job cut off by a killed engine recorded, read leniently: a member of another
// kind reads as absent, and a pid that no process can have as none.
InterruptedJob interrupted_job(const JobEntry& e) {
  InterruptedJob i;
  i.id = e.job.id;
  i.kind = e.job.kind;
  i.work_folder = e.work_folder;
  const std::int64_t pid = cv::json_integer_member(e.child, "pid");
  // The range is checked before narrowing: 4294967297 cast to a 32-bit int would become 1, the pid
  // of another process. 0 stands for no child.
  i.child_pid = pid > 0 && pid <= std::numeric_limits<int>::max() ? static_cast<int>(pid) : 0;
  i.child_start = cv::json_integer_member(e.child, "start");
  i.child_boot = cv::json_text_or_empty(e.child, "boot");
  return i;
}
}  // namespace

struct JobTable::Impl {
  Impl(std::string file_, EventHub& events_) : file(std::move(file_)), events(events_) {}

  // Writes every active job and the most recent finished ones. Callers hold `mu`.
  void persist() {
    // The whole file is rewritten each time. A failure is logged and not returned, and the table
    // in memory carries on.
    json all = json::array();
    for (const auto& id : order) all.push_back(jobs.at(id).stored());
    const std::filesystem::path path(file);
    if (auto made = make_private_dirs(path.parent_path()); !made.ok()) {
      log_error("jobs", made.error());
      return;
    }
    // Messages may carry program output that isn't valid UTF-8; dump would throw on it, so such
    // bytes are replaced.
    if (auto w = write_file_atomically(path, all.dump(-1, ' ', false, json::error_handler_t::replace)); !w.ok()) {
      log_error("jobs", w.error());
    }
  }

  // Keeps the kKeepFinished most recent finished jobs (and every active one).
  void trim() {
    std::size_t finished = 0;
    std::vector<std::string> kept;
    // Goes from newest to oldest, so the count is used up by the newest: of 250 finished jobs the
    // 50 created first are dropped. `kept` comes out reversed and is turned round at the end.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (!jobs.at(*it).active() && ++finished > kKeepFinished) {
        jobs.erase(*it);
      } else {
        kept.push_back(*it);
      }
    }
    order.assign(kept.rbegin(), kept.rend());
  }

  // Ends an active job, records it and tells the listeners.
  template <typename Mutate>
  void end(const std::string& id, const std::string& state, Mutate mutate) {
    json snapshot;
    {
      std::lock_guard lock(mu);
      const auto it = jobs.find(id);
      // The first ending wins: a worker that reports after the job was ended elsewhere changes
      // nothing and publishes nothing.
      if (it == jobs.end() || !it->second.active()) return;
      // Runs with `mu` held, so it may touch the job but must not call the table.
      mutate(it->second.job);
      it->second.job.state = state;
      // A job the engine's stop cut off did not end by anyone's choice: it failed.
      if (state == "cancelled" && it->second.cut_off) mark_stopped_before_finish(it->second.job);
      it->second.job.finished = unix_now();
      it->second.cancel_hook = nullptr;
      // The worker ended it: it removed or completed its folder, and its child is gone.
      it->second.work_folder.clear();
      it->second.child = nullptr;
      // Copied before trim(), which can erase this very entry when more than enough later-created
      // jobs have already finished; `it` must not be used after that.
      snapshot = it->second.value();
      trim();
      persist();
    }
    // Wakes stop_all(), which waits for its jobs to become inactive.
    ended.notify_all();
    events.publish_job(id, snapshot, JobChange::State);
  }

  std::string file;
  EventHub& events;
  // Guards `jobs`, `order`, `interrupted` and the writing of the file. It isn't recursive, so a
  // method that holds it can't call another that locks.
  mutable std::mutex mu;
  std::condition_variable ended;
  std::map<std::string, JobEntry> jobs;
  // Has to name exactly the keys of `jobs`: the loops look entries up with at(), which throws on a
  // missing one.
  std::vector<std::string> order;  // creation order, oldest first
  // Atomic so that stopping() can be polled without the lock.
  std::atomic<bool> stopping{false};
  std::vector<InterruptedJob> interrupted;
};

JobTable::JobTable(std::string jobs_file, EventHub& events) : impl_(std::make_unique<Impl>(std::move(jobs_file), events)) {
  auto text = read_whole_file(impl_->file);
  if (!text.ok()) return;
  // The last argument turns off exceptions: bad text gives a discarded value, which fails the
  // array test below.
  json stored = json::parse(text.value(), nullptr, false);
  if (!stored.is_array()) {
    log_warn("jobs", "jobs.json was unreadable; starting with no jobs");
    return;
  }
  bool changed = false;
  std::lock_guard lock(impl_->mu);
  for (auto& value : stored) {
    JobEntry e;
    // These two are taken out and erased first, so job_from_value sees only the job's own members.
    e.work_folder = cv::json_text_or_empty(value, "work_folder");
    if (const json* child = cv::json_member(value, "child"); child && child->is_object()) e.child = *child;
    if (value.is_object()) {
      value.erase("work_folder");
      value.erase("child");
    }
    auto job = cv::job_from_value(std::move(value));
    if (!job.ok()) {
      log_warn("jobs", "a job in jobs.json was left out: " + job.error().message);
      // One bad record is skipped and the rest still load.
      continue;
    }
    e.job = std::move(job).value();
    if (e.active()) {
      // Its engine ended while it ran: say so, so no follower waits forever.
      mark_stopped_before_finish(e.job);
      changed = true;
    }
    // Only a job cut off before its end still holds these (the end clears them).
    if (!e.work_folder.empty() || !e.child.is_null()) {
      InterruptedJob i = interrupted_job(e);
      if (!e.child.is_null() && !child_record_whole(e.child))
        log_warn("job:" + e.job.id, "its helper's record in jobs.json is damaged; read as far as it goes");
      impl_->interrupted.push_back(std::move(i));
    }
    const std::string id = e.job.id;
    // If an id occurs twice the first entry stays and `order` gets it once; listed twice, it could
    // be erased by trim() and then looked up again.
    if (impl_->jobs.emplace(id, std::move(e)).second) impl_->order.push_back(id);
  }
  impl_->trim();
  if (changed) impl_->persist();
}

JobTable::~JobTable() = default;

json JobTable::create(JobSpec request) {
  json snapshot;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    // Chosen under the same lock as the insertion, so no other job can take the id in between.
    do {
      id = "j-" + random_hex(6);
    } while (impl_->jobs.count(id));
    JobEntry e;
    e.cancellable = request.cancellable;
    e.job.id = id;
    e.job.kind = std::move(request.kind);
    e.job.title = std::move(request.title);
    e.job.state = "queued";
    e.job.vm_id = std::move(request.vm_id);
    e.job.created = unix_now();
    snapshot = e.value();
    impl_->jobs.emplace(id, std::move(e));
    impl_->order.push_back(id);
    // Saved before anyone hears of the job, so an engine killed right afterwards still leaves it
    // for the next one to report as failed.
    impl_->persist();
  }
  impl_->events.publish_job(id, snapshot, JobChange::State);
  return snapshot;
}

bool JobTable::set_running(const std::string& id) {
  json snapshot;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->jobs.find(id);
    if (it == impl_->jobs.end()) return false;
    // A job already running counts as success; false tells the worker that the job is unknown or
    // has ended, for example by a cancel while it was queued.
    if (it->second.job.state != "queued") return it->second.job.state == "running";
    it->second.job.state = "running";
    snapshot = it->second.value();
  }
  // The new state isn't saved: queued and running both count as active, and the next start fails
  // either one.
  impl_->events.publish_job(id, snapshot, JobChange::State);
  return true;
}

void JobTable::progress(const std::string& id, const JobProgress& u) {
  json snapshot;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->jobs.find(id);
    // Reports that arrive after the end are dropped, so they can't alter the final record.
    if (it == impl_->jobs.end() || !it->second.active()) return;
    cv::Job& j = it->second.job;
    // Unset members keep their last value. A fraction outside the range is pulled in, so 1.2 is
    // stored as 1.0. Nothing is written to disk here, which keeps frequent reports cheap.
    if (u.progress) j.progress = std::clamp(*u.progress, 0.0, 1.0);
    if (u.message) j.message = *u.message;
    if (u.stage) j.stage = *u.stage;
    if (u.bytes_done) j.bytes_done = *u.bytes_done;
    if (u.bytes_total) j.bytes_total = *u.bytes_total;
    if (u.rate_bps) j.rate_bps = *u.rate_bps;
    snapshot = it->second.value();
  }
  impl_->events.publish_job(id, snapshot, JobChange::Progress);
}

void JobTable::finish_done(const std::string& id, std::optional<json> result) {
  impl_->end(id, "done", [&](cv::Job& j) {
    if (result && !result->is_null()) j.result = std::move(*result);
    j.message.reset();
    // Finished is all of it, whatever the last throttled report said.
    if (j.progress) j.progress = 1.0;
    // Without a known total the byte count stays as last reported.
    if (j.bytes_total) j.bytes_done = j.bytes_total;
  });
}

void JobTable::finish_failed(const std::string& id, std::string message) {
  impl_->end(id, "failed", [&](cv::Job& j) { j.message = std::move(message); });
}

void JobTable::finish_cancelled(const std::string& id) {
  // The last progress text described work that no longer happens.
  impl_->end(id, "cancelled", [](cv::Job& j) { j.message.reset(); });
}

// Ends only a job that is still queued. A running one is merely asked to stop: the returned
// snapshot can still say running until its worker calls finish_cancelled.
cv::Result<json, JobError> JobTable::cancel(const std::string& id) {
  std::function<void()> hook;
  bool was_queued = false;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->jobs.find(id);
    if (it == impl_->jobs.end()) {
      return cv::make_error(JobError{404, "There's no job " + id + "; the engine may have restarted."});
    }
    JobEntry& e = it->second;
    if (!e.active()) return cv::make_error(JobError{409, "That job has already finished."});
    if (!e.cancellable) {
      return cv::make_error(JobError{409, e.job.title + " can't be stopped halfway; it ends by itself in a moment."});
    }
    // The flag is set and the hook taken under one lock. on_cancel() therefore either stored its
    // hook in time to be taken here or finds the flag and runs the hook itself.
    e.cancel_requested = true;
    was_queued = e.job.state == "queued";
    hook = std::exchange(e.cancel_hook, nullptr);
  }
  if (was_queued) {
    impl_->end(id, "cancelled", [](cv::Job&) {});  // never started: nothing to undo
  } else if (hook) {
    // Called without the lock, since a hook may use the table.
    hook();
  }
  return get(id).value();
}

void JobTable::on_cancel(const std::string& id, std::function<void()> hook) {
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->jobs.find(id);
    if (it == impl_->jobs.end() || !it->second.active()) return;
    if (!it->second.cancel_requested) {
      // Replaces any hook set earlier.
      it->second.cancel_hook = std::move(hook);
      return;
    }
  }
  if (hook) hook();  // the cancel came first
}

void JobTable::set_work_folder(const std::string& id, const std::string& folder) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end() || !it->second.active()) return;
  it->second.work_folder = folder;
  // Saved before returning, so the record is on disk by the time the caller makes the folder,
  // unless writing failed.
  impl_->persist();
}

void JobTable::set_child(const std::string& id, int pid) {
  json record;
  // A pid of 0 or below leaves the record null, which clears the stored child. The files in /proc
  // are read before the lock is taken, so other callers don't wait for them.
  if (pid > 0) record = {{"pid", pid}, {"start", process_start(pid)}, {"boot", boot_id()}};
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end() || !it->second.active()) return;
  it->second.child = std::move(record);
  impl_->persist();
}

std::vector<InterruptedJob> JobTable::interrupted() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so it stays usable after forget_interrupted().
  return impl_->interrupted;
}

void JobTable::forget_interrupted() {
  std::lock_guard lock(impl_->mu);
  if (impl_->interrupted.empty()) return;
  for (const auto& i : impl_->interrupted) {
    const auto it = impl_->jobs.find(i.id);
    if (it == impl_->jobs.end()) continue;
    // Until this call the file still holds the folder and child of these jobs, although they are
    // already failed. An engine killed during the cleanup thus leaves them for the next one, so
    // call this only once the cleanup is over.
    it->second.work_folder.clear();
    it->second.child = nullptr;
  }
  impl_->interrupted.clear();
  impl_->persist();
}

bool JobTable::cancel_requested(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->jobs.find(id);
  return it != impl_->jobs.end() && it->second.cancel_requested;
}

void JobTable::set_cancellable(const std::string& id, bool cancellable) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->jobs.find(id);
  // Neither saved nor published; it matters only to the next cancel().
  if (it != impl_->jobs.end()) it->second.cancellable = cancellable;
}

std::optional<json> JobTable::get(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->jobs.find(id);
  if (it == impl_->jobs.end()) return std::nullopt;
  return it->second.value();
}

std::vector<json> JobTable::list() const {
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  out.reserve(impl_->order.size());
  for (const auto& id : impl_->order) out.push_back(impl_->jobs.at(id).value());
  return out;
}

std::vector<json> JobTable::recent() const {
  const auto now = unix_now();
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  for (const auto& id : impl_->order) {
    const JobEntry& e = impl_->jobs.at(id);
    // A job exactly 600 seconds old is still included. One without a finish time counts as
    // finished at 0 and is left out.
    if (e.active() || now - e.job.finished.value_or(0) <= kRecentSeconds) out.push_back(e.value());
  }
  return out;
}

bool JobTable::any_active_for_vm(const std::string& vm_id, std::string* title) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& id : impl_->order) {
    const JobEntry& e = impl_->jobs.at(id);
    if (e.active() && e.job.vm_id == vm_id) {
      // Written only when the answer is true, with the title of the oldest matching job.
      if (title) *title = e.job.title;
      return true;
    }
  }
  return false;
}

bool JobTable::stopping() const { return impl_->stopping.load(); }

void JobTable::stop_all(int wait_ms) {
  // Set before the hooks run, so a worker woken by one already sees stopping() as true.
  impl_->stopping = true;
  std::vector<std::string> active;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& id : impl_->order) {
      JobEntry& e = impl_->jobs.at(id);
      if (!e.active()) continue;
      active.push_back(id);
      // A job the user had already cancelled still ends as cancelled; the others are marked so
      // that end() turns their cancellation into a failure.
      if (!e.cancel_requested) e.cut_off = true;
      e.cancel_requested = true;
      if (e.cancel_hook) hooks.push_back(std::exchange(e.cancel_hook, nullptr));
    }
  }
  // Called without the lock, so hooks and the workers they wake can reach the table.
  for (auto& hook : hooks) hook();
  std::vector<json> cut_off;
  {
    std::unique_lock lock(impl_->mu);
    // Waiting releases `mu`, which lets end() in. `wait_ms` covers all the jobs together, and a
    // job trimmed meanwhile counts as ended.
    impl_->ended.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
      return std::none_of(active.begin(), active.end(), [&](const std::string& id) {
        const auto it = impl_->jobs.find(id);
        return it != impl_->jobs.end() && it->second.active();
      });
    });
    for (const auto& id : active) {
      const auto it = impl_->jobs.find(id);
      if (it == impl_->jobs.end() || !it->second.active()) continue;
      // Whatever its worker reports later is ignored, since the job is no longer active. Unlike
      // end(), this keeps the work folder and child, so the next engine finds them in the file and
      // can clean up.
      mark_stopped_before_finish(it->second.job);
      it->second.cancel_hook = nullptr;
      cut_off.push_back(it->second.value());
    }
    if (!cut_off.empty()) impl_->persist();
  }
  for (const auto& job : cut_off) impl_->events.publish_job(cv::json_text_or_empty(job, "id"), job, JobChange::State);
}

}  // namespace cvd
