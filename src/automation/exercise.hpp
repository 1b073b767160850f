#pragma once
// The scripted exercise: takes a stopped machine through start, pause, resume
// and force stop, flips its "Start with Corrivan" setting and reads it back,
// creates a machine with the wizard and deletes it again, pressing the real
// window's controls and judging only by what the application knows.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/records/machine_state.hpp"

namespace cv {

struct VmSummary;

struct ExerciseStep {
  std::string description;
  // Empty for a check. True once done; false while the control it needs is not
  // shown yet, and it is tried again. Its last try (the flag) writes why it failed.
  std::function<bool(bool last_try)> action;
  std::function<bool()> check;  // empty for an action
  int limit_s = 0;
  // Steps that act on the created machine run only when this run created it.
  bool on_created_machine = false;
};

struct ExerciseScript {
  std::vector<ExerciseStep> steps;
  int failures = 0;
  bool existed_before = false;  // "ubuntu-test-box" was known before the creation was asked for
  bool created = false;         // the creation check passed
  bool skip_written = false;
};
using ExerciseScriptPtr = std::shared_ptr<ExerciseScript>;

// The machine the exercise would create from the sample values.
inline constexpr const char* kExerciseCreatedId = "ubuntu-test-box";

void run_exercise(int tries);
// Runs step `index`. An action that needs a control waits for it, trying every
// 500 ms for as long as the check after it would (its limit); a check is tried
// every 500 ms up to its limit.
void run_exercise_step(const ExerciseScriptPtr& script, std::size_t index, int tries);

// The first stopped machine by id whose engine is not "vz".
std::optional<std::string> choose_exercise_machine(const std::map<std::string, VmSummary>& vms);
// The 25 steps for `vm`.
ExerciseScriptPtr build_exercise_script(const std::string& vm);
// Whether the application holds the machine, in `state`.
bool machine_is(const std::string& id, MachineState state);
// config[section][member] of a GET "api/vms/{id}" reply when a boolean, else false.
bool config_flag_value(const nlohmann::json& reply, const std::pair<std::string, std::string>& key);

}  // namespace cv
