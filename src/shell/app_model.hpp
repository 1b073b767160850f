#pragma once
// The application's model on the main thread: the machine, job, host and settings
// maps the engine reported, the engine they came from, and a signal for each kind of
// change. Pages are handed the model by their builder and follow its signals; the
// composition root owns it and is the only writer of what the engine reports.
// Signals are emitted after the change is in place, so a slot reads the new state.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_client.hpp"
#include "engine/records/job.hpp"
#include "engine/records/vm_summary.hpp"
#include "shell/borrow_cell.hpp"
#include "shell/signal.hpp"

namespace cv {

using JobSubscriber = std::shared_ptr<std::function<void(const Job&)>>;

// A generic JSON value shared read-only; replaced whole on each change, never
// empty (a JSON null until the first value arrives).
using JsonValuePtr = std::shared_ptr<const nlohmann::json>;

// A JSON null, the initial value of host and settings.
JsonValuePtr json_null_value();

class AppModel {
 public:
  AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // The machines by id (byte order).
  const std::map<std::string, VmSummary>& machines() const { return machines_; }
  // The machine's summary, or null when it is not in the map.
  const VmSummary* machine(const std::string& id) const;
  // True once a machine list or a machine event has come from the engine.
  bool machines_loaded() const { return machines_loaded_; }
  // machines_loaded_changed when it flips.
  void set_machines_loaded(bool loaded);
  // Adds or replaces one machine: machine_added or machine_changed.
  void put_machine(VmSummary vm);
  // machine_removed when it was there.
  void remove_machine(const std::string& id);
  // The whole list at once (a reload): each machine that went is signalled as
  // remove_machine would, each one listed as put_machine would (a reload restates
  // every machine); the list counts as loaded.
  void replace_machines(std::map<std::string, VmSummary> machines);

  // The jobs by id, without those cleared once they had ended.
  const std::map<std::string, Job>& jobs() const { return jobs_; }
  // Stores the job and signals it; false (and nothing signalled) for an ended job
  // the user cleared, whose late updates stay out.
  bool put_job(const Job& job);
  // Drops the ended jobs and signals jobs_cleared.
  void clear_finished_jobs();

  // The last reply of "api/host" and the engine's settings object.
  const JsonValuePtr& host() const { return host_; }
  void set_host(JsonValuePtr host);
  const JsonValuePtr& settings() const { return settings_; }
  void set_settings(JsonValuePtr settings);

  // The engine the model reads from: none until one is found (pages send nothing then).
  const std::optional<EngineClient>& engine() const { return engine_; }
  // Both setters signal engine_changed.
  void set_engine(std::optional<EngineClient> engine);
  // Why no engine could be started, once that is known.
  const std::optional<std::string>& engine_error() const { return engine_error_; }
  void set_engine_error(std::optional<std::string> error);

  Signal<const VmSummary&> machine_added;
  // The old summary, then the new one (already in the map).
  Signal<const VmSummary&, const VmSummary&> machine_changed;
  Signal<const std::string&> machine_removed;
  Signal<const Job&> job_changed;
  Signal<> jobs_cleared;
  Signal<> host_changed;
  Signal<> settings_changed;
  Signal<> machines_loaded_changed;
  Signal<> engine_changed;

  // The followers of each job (shell/job_follower.hpp), told of every update the
  // engine reports for it before the map takes it, a cleared job's too.
  BorrowCell<std::map<std::string, std::vector<JobSubscriber>>> job_subscribers;

 private:
  std::map<std::string, VmSummary> machines_;
  bool machines_loaded_ = false;
  std::map<std::string, Job> jobs_;
  std::set<std::string> cleared_jobs_;
  JsonValuePtr host_;
  JsonValuePtr settings_;
  std::optional<EngineClient> engine_;
  std::optional<std::string> engine_error_;
};

using AppModelPtr = std::shared_ptr<AppModel>;

}  // namespace cv
