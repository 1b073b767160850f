/*
 * Drives the running application through a fixed script of presses and checks on a stopped virtual
 * machine, then on one it creates and deletes, and writes the outcome as output lines.
 * run_exercise waits for the machine list, picks a machine and hands the built script to
 * run_exercise_step, which handles one step per call and calls itself again, directly or by timer,
 * until the steps run out. The failure count and creation flags kept in the shared script decide
 * the final line and whether the deletion steps may run.
 */
#include "exercise/exercise.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/launchers.hpp"
#include "app/router.hpp"
#include "engine/records/vm_summary.hpp"
#include "exercise/automation_output.hpp"
#include "exercise/timeout.hpp"
#include "exercise/widget_search.hpp"

namespace cv {

namespace {

// An action leaves the check function empty; run_exercise_step tells the two kinds of step apart
// by which function is set.
ExerciseStep action(std::string description, std::function<void()> op) {
  return {std::move(description), std::move(op), {}, 0};
}
ExerciseStep check(std::string description, int limit_s, std::function<bool()> test) {
  return {std::move(description), {}, std::move(test), limit_s};
}

bool vm_known(const std::string& id) { return app()->vms.read()->count(id) > 0; }

// An empty id accepts any route of that kind, as the check for the Home page needs.
bool route_is(Route::Kind kind, const std::string& id = {}) {
  const Route route = app()->route.get();
  return route.kind == kind && (id.empty() || route.id == id);
}

}  // namespace

// Returns the first match in id order, since std::map iterates sorted keys. A machine without an
// engine value is eligible, because value_or turns it into an empty string, which differs from
// "vz".
std::optional<std::string> choose_exercise_machine(const std::map<std::string, VmSummary>& vms) {
  for (const auto& [id, vm] : vms)
    if (vm.state == "stopped" && vm.engine.value_or("") != "vz") return id;
  return std::nullopt;
}

// An id absent from the list gives an empty string, which equals none of the states the script
// waits for.
std::string read_vm_state(const std::string& id) {
  const auto vms = app()->vms.read();
  const auto it = vms->find(id);
  return it == vms->end() ? std::string() : it->second.state;
}

ExerciseScriptPtr build_exercise_script(const std::string& vm) {
  auto script = std::make_shared<ExerciseScript>();
  // The script holds its own cells and flags through weak references only, so
  // the steps stored in it do not keep it alive in a cycle.
  std::weak_ptr<ExerciseScript> weak = script;
  // Two levels of pointer: the steps share the outer one, and each read puts a new inner cell in
  // it. The checks look through both at every poll, so they see the latest read.
  auto cell = std::make_shared<ConfigFlagCell>(std::make_shared<std::optional<bool>>());
  const std::pair<std::string, std::string> autostart{"behaviour", "autostart"};
  auto state_is = [vm](const char* wanted) { return [vm, wanted] { return read_vm_state(vm) == wanted; }; };
  auto read_config = [vm, cell, autostart] { *cell = read_vm_config(vm, autostart); };
  const std::string created = kExerciseCreatedId;

  script->steps = {
      action("open its page", [vm] { open_vm_tab(*app(), vm, "overview"); }),
      action("press Start", [] { find_button("Start"); }),
      check("it runs", 20, state_is("running")),
      action("choose Power, Pause", [] { activate_menu_action("power.pause"); }),
      check("it pauses", 20, state_is("paused")),
      action("choose Power, Resume", [] { activate_menu_action("power.resume"); }),
      check("it runs again", 20, state_is("running")),
      action("press Force stop", [] { find_button("Force stop"); }),
      action("confirm Force stop", [] { find_button("Force stop"); }),
      check("it stops", 20, state_is("stopped")),
      action("open Hardware", [vm] { open_vm_tab(*app(), vm, "hardware"); }),
      action("turn on Start with Corrivan", [] { set_row_switch("Start with Corrivan", true); }),
      action("read the saved configuration", read_config),
      check("the engine saved it", 10, [cell] { return **cell == std::optional<bool>(true); }),
      action("turn it off again", [] { set_row_switch("Start with Corrivan", false); }),
      action("read the saved configuration", read_config),
      check("the engine saved that too", 10, [cell] { return **cell == std::optional<bool>(false); }),
      action("New virtual machine, review", [] { show_view(*app(), Route::new_vm("review:linux-cloud")); }),
      action("press Create virtual machine",
             [weak, created] {
               // Only a machine this run created may be deleted at the end.
               if (auto s = weak.lock()) s->existed_before = vm_known(created);
               // The press must come after the lookup above; once the new machine is listed, one
               // that was there before could no longer be told from it.
               find_button("Create virtual machine");
             }),
      check("it is created and its page opens", 60,
            [weak, created] {
              // Both must hold in the same poll; only then is created set, which the steps from
              // index 20 on depend on.
              const bool done = vm_known(created) && route_is(Route::Kind::Vm, created);
              if (auto s = weak.lock(); s && done) s->created = true;
              return done;
            }),
      action("open its Hardware", [created] { show_view(*app(), Route::vm(created, "hardware")); }),
      action("press Delete virtual machine…", [] { find_button("Delete virtual machine…"); }),
      action("also delete its files",
             [] { set_row_switch("Also delete its disk files and NVRAM from its folder", true); }),
      action("press Delete", [] { find_button("Delete"); }),
      check("it is gone and Virtual machines shows", 20,
            [created] { return !vm_known(created) && route_is(Route::Kind::Home); }),
  };
  // Counting from 0, step 20 is "open its Hardware", the first after the creation check, and the
  // loop marks steps 20 to 24. Adding or removing a step before it means changing this number, or
  // the deletion guard covers the wrong steps.
  for (std::size_t i = 20; i < script->steps.size(); ++i) script->steps[i].on_created_machine = true;
  return script;
}

void run_exercise(int tries) {
  AppStatePtr state = app();
  // Looks again every 200 ms, about 20 seconds in all when tries starts at 0; after that it goes
  // on with whatever the list holds.
  if (!state->vm_list_loaded && tries < 100) {
    after_ms(200, [tries] { run_exercise(tries + 1); });
    return;
  }
  const auto vm = choose_exercise_machine(state->vms.get());
  if (!vm) {
    automation_line("FAIL no stopped virtual machine to exercise");
    automation_quit();
    return;
  }
  automation_line("exercising with " + *vm);
  run_exercise_step(build_exercise_script(*vm), 0, 0);
}

void run_exercise_step(const ExerciseScriptPtr& script, std::size_t index, int tries) {
  if (index >= script->steps.size()) {
    if (script->failures > 0)
      automation_line("\nexercise: " + std::to_string(script->failures) + " failed");
    else
      automation_line("exercise passed");
    automation_quit();
    return;
  }
  const ExerciseStep& step = script->steps[index];
  if (step.on_created_machine && !(script->created && !script->existed_before)) {
    if (!script->skip_written) {
      automation_line("   (skipped: not created by this run)");
      script->skip_written = true;
    }
    // A skipped check counts as a failure, so a run that couldn't create its machine doesn't end
    // as passed.
    if (step.check) {
      automation_line("FAIL " + step.description);
      ++script->failures;
    }
    run_exercise_step(script, index + 1, 0);
    return;
  }
  if (step.action) {
    automation_line("   " + step.description);
    step.action();
    // The next step waits 1.5 seconds so the interface can react. The lambda's copy of the script
    // pointer keeps the steps alive meanwhile.
    after_ms(1500, [script, index] { run_exercise_step(script, index + 1, 0); });
    return;
  }
  // The limit is polled in half seconds: a limit_s of 20 allows 40 retries, about 20 seconds. A
  // failed check doesn't end the run; the next step follows.
  if (step.check()) {
    automation_line("PASS " + step.description);
    run_exercise_step(script, index + 1, 0);
  } else if (tries < 2 * step.limit_s) {
    after_ms(500, [script, index, tries] { run_exercise_step(script, index, tries + 1); });
  } else {
    automation_line("FAIL " + step.description);
    ++script->failures;
    run_exercise_step(script, index + 1, 0);
  }
}

}  // namespace cv
