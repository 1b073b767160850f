/*
 * Drives the running application through a fixed list of actions and checks, and writes a PASS or
 * FAIL line for each check. run_exercise waits for the machine list, picks a stopped machine and
 * has build_exercise_script make the steps; run_exercise_step then walks them by index, coming
 * back through timers so that the main loop runs in between. The shared script carries the failure
 * count and the flags that guard the deletion at the end. Each pending timer holds the script,
 * which keeps it alive from one step to the next.
 */
#include "automation/exercise.hpp"

#include <nlohmann/json.hpp>

#include "automation/automation_output.hpp"
#include "automation/timeout.hpp"
#include "automation/widget_search.hpp"
#include "engine/records/vm_summary.hpp"
#include "shell/app_state.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"

namespace cv {

namespace {

// An action that needs nothing shown: it is done at once.
ExerciseStep action(std::string description, std::function<void()> op) {
  return {std::move(description),
          [op = std::move(op)](bool) {
            op();
            return true;
          },
          {},
          0};
}
// An action on a control the page may still be building: `attempt` acts and
// says whether it could; the last try runs `last` instead, which writes why not.
ExerciseStep needs(std::string description, std::function<bool()> attempt, std::function<void()> last) {
  // The last try returns true even though the control never came, so the script moves on and the
  // next check decides whether the run failed.
  return {std::move(description),
          [attempt = std::move(attempt), last = std::move(last)](bool last_try) {
            if (!last_try) return attempt();
            last();
            return true;
          },
          {},
          0};
}
// The label is copied into both closures, since they run from timers long after this call has
// returned.
ExerciseStep press(std::string description, std::string label) {
  return needs(std::move(description), [label] { return click_button(label, false); },
               [label] { find_button(label); });
}
ExerciseStep flip(std::string description, std::string title, bool on) {
  return needs(std::move(description), [title, on] { return try_set_row_switch(title, on); },
               [title, on] { set_row_switch(title, on); });
}
ExerciseStep choose_power(std::string description, std::string action_name) {
  return needs(std::move(description), [action_name] { return try_activate_menu_action(action_name); },
               [action_name] { activate_menu_action(action_name); });
}

// How long an action at `index` may wait for its control: the limit of the check after it.
int wait_limit_s(const ExerciseScript& script, std::size_t index) {
  // For "press Start" the next check allows 20 s; for "press Create virtual machine" it allows 60
  // s. Actions in between are passed over, so both Force stop presses share the limit of "it
  // stops". 20 is the fallback when no check follows.
  for (std::size_t i = index + 1; i < script.steps.size(); ++i)
    if (script.steps[i].check) return script.steps[i].limit_s;
  return 20;
}
ExerciseStep check(std::string description, int limit_s, std::function<bool()> test) {
  return {std::move(description), {}, std::move(test), limit_s};
}

bool vm_known(const std::string& id) { return app()->model->machines().count(id) > 0; }

// An empty `id` matches a route of that kind whatever its id, as the closing check for Home uses
// it.
bool route_is(Route::Kind kind, const std::string& id = {}) {
  const Route route = app()->route.get();
  return route.kind == kind && (id.empty() || route.id == id);
}

}  // namespace

// A machine with no engine recorded counts as not "vz" and can be chosen.
std::optional<std::string> choose_exercise_machine(const std::map<std::string, VmSummary>& vms) {
  for (const auto& [id, vm] : vms)
    if (vm.state == MachineState::Stopped && vm.engine.value_or("") != "vz") return id;
  return std::nullopt;
}

bool machine_is(const std::string& id, MachineState state) {
  const VmSummary* vm = app()->model->machine(id);
  return vm && vm->state == state;
}

ExerciseScriptPtr build_exercise_script(const std::string& vm) {
  auto script = std::make_shared<ExerciseScript>();
  // The script holds its own cells and flags through weak references only, so
  // the steps stored in it do not keep it alive in a cycle.
  std::weak_ptr<ExerciseScript> weak = script;
  // Two levels of pointer: the steps share the outer one, and a read replaces the inner cell it
  // holds, so a check looks at the cell of the latest read. The empty inner cell makes the double
  // dereference valid before the first read.
  auto cell = std::make_shared<ConfigFlagCell>(std::make_shared<std::optional<bool>>());
  const std::pair<std::string, std::string> autostart{"behaviour", "autostart"};
  auto state_is = [vm](MachineState wanted) { return [vm, wanted] { return machine_is(vm, wanted); }; };
  auto read_config = [vm, cell, autostart] { *cell = read_vm_config(vm, autostart); };
  // The switch saves on its own request, which may answer after the read: a reply
  // with the other value is asked for again, until the check's limit.
  auto saved_as = [cell, read_config](bool wanted) {
    return [cell, read_config, wanted] {
      const std::optional<bool> read = **cell;
      // An unanswered read is an empty optional, which differs from an optional holding false, so
      // "turn it off again" cannot pass before a reply is in.
      if (read == std::optional<bool>(wanted)) return true;
      // Asks again only once a reply has arrived; while the cell is unset, a read is still pending
      // or has failed, and the check just waits.
      if (read) read_config();
      return false;
    };
  };
  const std::string created = kExerciseCreatedId;

  script->steps = {
      action("open its page", [vm] { open_vm_tab(*app(), vm, "overview"); }),
      press("press Start", "Start"),
      check("it runs", 20, state_is(MachineState::Running)),
      choose_power("choose Power, Pause", "power.pause"),
      check("it pauses", 20, state_is(MachineState::Paused)),
      choose_power("choose Power, Resume", "power.resume"),
      check("it runs again", 20, state_is(MachineState::Running)),
      press("press Force stop", "Force stop"),
      // The confirmation's own button, once its window is up (the main window's is still there).
      needs("confirm Force stop", [] { return click_button("Force stop", true); },
            [] { find_button("Force stop"); }),
      check("it stops", 20, state_is(MachineState::Stopped)),
      action("open Hardware", [vm] { open_vm_tab(*app(), vm, "hardware"); }),
      flip("turn on Start with Corrivan", "Start with Corrivan", true),
      action("read the saved configuration", read_config),
      check("the engine saved it", 10, saved_as(true)),
      flip("turn it off again", "Start with Corrivan", false),
      action("read the saved configuration", read_config),
      check("the engine saved that too", 10, saved_as(false)),
      action("New virtual machine, review", [] { show_view(*app(), Route::new_vm("review:linux-cloud")); }),
      needs(
          "press Create virtual machine",
          [weak, created] {
            // Only a machine this run created may be deleted at the end.
            if (auto s = weak.lock()) s->existed_before = vm_known(created);
            // existed_before is refreshed before each click attempt, so the value that stays is
            // the one from just before the press that worked. Taken afterwards, it could count the
            // new machine as an old one.
            return click_button("Create virtual machine", false);
          },
          [weak, created] {
            if (auto s = weak.lock()) s->existed_before = vm_known(created);
            find_button("Create virtual machine");
          }),
      check("it is created and its page opens", 60,
            [weak, created] {
              // Both must hold: the machine is known and its page is the current route. `created`
              // stays false otherwise, which later skips the deletion steps.
              const bool done = vm_known(created) && route_is(Route::Kind::Vm, created);
              if (auto s = weak.lock(); s && done) s->created = true;
              return done;
            }),
      action("open its Hardware", [created] { show_view(*app(), Route::vm(created, "hardware")); }),
      press("press Delete virtual machine…", "Delete virtual machine…"),
      flip("also delete its files", "Also delete its disk files and NVRAM from its folder", true),
      needs("press Delete", [] { return click_button("Delete", true); }, [] { find_button("Delete"); }),
      check("it is gone and Virtual machines shows", 20,
            [created] { return !vm_known(created) && route_is(Route::Kind::Home); }),
  };
  // Index 20 is "open its Hardware", the first step after the creation check at 19. Adding or
  // removing a step before it means changing this number, or the deletion steps lose their guard.
  for (std::size_t i = 20; i < script->steps.size(); ++i) script->steps[i].on_created_machine = true;
  return script;
}

void run_exercise(int tries) {
  AppStatePtr state = app();
  // 100 tries 200 ms apart wait about 20 s. After that the run goes on with whatever list there
  // is, and an empty one ends in the FAIL line below.
  if (!state->model->machines_loaded() && tries < 100) {
    after_ms(200, [tries] { run_exercise(tries + 1); });
    return;
  }
  const auto vm = choose_exercise_machine(state->model->machines());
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
  // A machine that was there before the run must not be deleted, so a passed creation check is not
  // enough on its own. Skipped actions are silent after the first notice, but a skipped check
  // still counts as a failure.
  if (step.on_created_machine && !(script->created && !script->existed_before)) {
    if (!script->skip_written) {
      automation_line("   (skipped: not created by this run)");
      script->skip_written = true;
    }
    if (step.check) {
      automation_line("FAIL " + step.description);
      ++script->failures;
    }
    run_exercise_step(script, index + 1, 0);
    return;
  }
  if (step.action) {
    if (tries == 0) automation_line("   " + step.description);
    // Tries are 500 ms apart, so 2 * limit makes the limit in seconds: with 20 s, tries 0 to 39
    // attempt the action and try 40 is the last.
    const bool last_try = tries >= 2 * wait_limit_s(*script, index);
    if (!step.action(last_try)) {
      after_ms(500, [script, index, tries] { run_exercise_step(script, index, tries + 1); });
      return;
    }
    // The pause gives the window time to react before the next step. `tries` starts again at 0,
    // since each step has its own wait.
    after_ms(1500, [script, index] { run_exercise_step(script, index + 1, 0); });
    return;
  }
  // A check is tested at once and then every 500 ms: a 10 s limit gives tests at tries 0 to 20
  // before it fails. A failure does not stop the run; the later steps still follow.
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
