/*
 * Holds what the engine reported and turns each accepted write into a signal. The setters finish
 * changing the members before they emit, because a slot may call back into the model. Storing
 * machines also marks the list as loaded, after the machines' own signals.
 */
#include "shell/app_model.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv {

JsonValuePtr json_null_value() {
  static const JsonValuePtr null_value = std::make_shared<const nlohmann::json>();
  return null_value;
}

AppModel::AppModel() : host_(json_null_value()), settings_(json_null_value()) {}

// The pointer leads into the map: it dies when that entry is removed or the whole map is replaced,
// so copy the summary before anything that may emit.
const VmSummary* AppModel::machine(const std::string& id) const {
  auto found = machines_.find(id);
  return found == machines_.end() ? nullptr : &found->second;
}

void AppModel::set_machines_loaded(bool loaded) {
  if (loaded == machines_loaded_) return;
  machines_loaded_ = loaded;
  machines_loaded_changed.emit();
}

void AppModel::put_machine(VmSummary vm) {
  auto found = machines_.find(vm.id);
  if (found == machines_.end()) {
    std::string id = vm.id;
    const VmSummary& added = machines_.emplace(std::move(id), std::move(vm)).first->second;
    machine_added.emit(VmSummary(added));  // a copy: a slot may change the map
  } else {
    // The exchange keeps the old summary for the signal. The new one is passed as a copy, since a
    // slot may remove the entry while later slots still read it.
    VmSummary before = std::exchange(found->second, std::move(vm));
    machine_changed.emit(before, VmSummary(found->second));
  }
  set_machines_loaded(true);
}

void AppModel::remove_machine(const std::string& id) {
  if (machines_.erase(id) == 0) return;
  machine_removed.emit(std::string(id));  // `id` may live in what a slot changes
}

void AppModel::replace_machines(std::map<std::string, VmSummary> machines) {
  // Both lists are built before the move below, while the old map is still there to compare with.
  // With a and b held and b and c arriving, a is signalled as removed, b as changed and c as
  // added.
  std::vector<std::string> gone;
  for (const auto& [id, vm] : machines_)
    if (!machines.count(id)) gone.push_back(id);
  std::vector<std::pair<std::optional<VmSummary>, VmSummary>> came;  // (before, after)
  for (const auto& [id, vm] : machines) {
    const VmSummary* before = machine(id);
    came.emplace_back(before ? std::optional<VmSummary>(*before) : std::nullopt, vm);
  }
  machines_ = std::move(machines);
  for (const std::string& id : gone) machine_removed.emit(id);
  for (const auto& [before, after] : came) {
    if (before) {
      machine_changed.emit(*before, after);
    } else {
      machine_added.emit(after);
    }
  }
  set_machines_loaded(true);
}

void AppModel::set_engine(std::optional<EngineClient> engine) {
  engine_ = std::move(engine);
  engine_changed.emit();
}

void AppModel::set_engine_error(std::optional<std::string> error) {
  engine_error_ = std::move(error);
  engine_changed.emit();
}

bool AppModel::put_job(const Job& job) {
  // Only ended updates of a cleared job are refused; an active one is stored even if its id was
  // cleared.
  if (!job_is_active(job) && cleared_jobs_.count(job.id)) return false;
  jobs_.insert_or_assign(job.id, job);
  job_changed.emit(Job(job));
  return true;
}

void AppModel::clear_finished_jobs() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (job_is_active(it->second)) {
      ++it;
    } else {
      // The id is recorded before the erase, which destroys the key it is read from.
      cleared_jobs_.insert(it->first);
      it = jobs_.erase(it);
    }
  }
  jobs_cleared.emit();
}

void AppModel::set_host(JsonValuePtr host) {
  // A null pointer becomes the shared JSON null, so readers can dereference the value without a
  // check.
  host_ = host ? std::move(host) : json_null_value();
  host_changed.emit();
}

void AppModel::set_settings(JsonValuePtr settings) {
  settings_ = settings ? std::move(settings) : json_null_value();
  settings_changed.emit();
}

}  // namespace cv
