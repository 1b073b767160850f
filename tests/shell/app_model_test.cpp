// The model's signals: what each change says, in what order, with the new state
// already in place; and slots that are cut, also while a signal runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/app_model.hpp"

namespace cv {
namespace {

VmSummary machine(const std::string& id, const std::string& name, const char* state = "stopped") {
  VmSummary vm;
  vm.id = id;
  vm.name = name;
  vm.state = MachineState::from_wire(state);
  return vm;
}

Job job(const std::string& id, const char* state) {
  Job j;
  j.id = id;
  j.state = state;
  return j;
}

// Every machine signal of a model, as one line each, with what the map held then.
struct MachineLog {
  explicit MachineLog(AppModel& model) : model(model) {
    watches.push_back(model.machine_added.connect([this](const VmSummary& vm) {
      lines.push_back("added " + vm.id + seen(vm.id));
    }));
    watches.push_back(model.machine_changed.connect([this](const VmSummary& before, const VmSummary& after) {
      lines.push_back("changed " + after.id + " from " + before.name + seen(after.id));
    }));
    watches.push_back(model.machine_removed.connect([this](const std::string& id) {
      lines.push_back("removed " + id + seen(id));
    }));
    watches.push_back(model.machines_loaded_changed.connect([this] { lines.push_back("loaded"); }));
  }
  std::string seen(const std::string& id) const {
    const VmSummary* vm = model.machine(id);
    return vm ? " (map: " + vm->name + ")" : " (map: none)";
  }
  AppModel& model;
  std::vector<std::string> lines;
  std::vector<Connection> watches;
};

TEST(AppModel, MachineChangesAreSignalledAfterTheyAreInTheMap) {
  AppModel model;
  MachineLog log(model);
  EXPECT_FALSE(model.machines_loaded());

  model.put_machine(machine("a", "Alpha"));
  model.put_machine(machine("a", "Alpha 2"));
  model.remove_machine("a");
  model.remove_machine("a");  // not there: nothing said
  EXPECT_EQ(log.lines, (std::vector<std::string>{"added a (map: Alpha)", "loaded", "changed a from Alpha (map: Alpha 2)",
                                                 "removed a (map: none)"}));
  EXPECT_TRUE(model.machines_loaded());

  // A reload says what went, then restates every machine it lists.
  model.put_machine(machine("b", "Bravo"));
  model.put_machine(machine("c", "Charlie"));
  log.lines.clear();
  std::map<std::string, VmSummary> reload;
  reload["c"] = machine("c", "Charlie");
  reload["d"] = machine("d", "Delta");
  model.replace_machines(std::move(reload));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"removed b (map: none)", "changed c from Charlie (map: Charlie)",
                                                 "added d (map: Delta)"}));
  EXPECT_EQ(model.machines().size(), 2u);
}

TEST(AppModel, ClearedJobsStayOutUntilTheyRunAgain) {
  AppModel model;
  std::vector<std::string> said;
  Connection changed = model.job_changed.connect([&](const Job& j) { said.push_back(j.id + " " + j.state); });
  Connection cleared = model.jobs_cleared.connect([&] { said.push_back("cleared"); });

  EXPECT_TRUE(model.put_job(job("run", "running")));
  EXPECT_TRUE(model.put_job(job("done", "done")));
  model.clear_finished_jobs();
  EXPECT_EQ(model.jobs().size(), 1u);
  EXPECT_EQ(model.jobs().count("run"), 1u);
  // A late update of the cleared job stays out, unsaid; the same id running again comes back.
  EXPECT_FALSE(model.put_job(job("done", "done")));
  EXPECT_EQ(model.jobs().count("done"), 0u);
  EXPECT_TRUE(model.put_job(job("done", "running")));
  EXPECT_EQ(said, (std::vector<std::string>{"run running", "done done", "cleared", "done running"}));
}

TEST(AppModel, HostAndSettingsAreNeverEmpty) {
  AppModel model;
  int host = 0, settings = 0;
  Connection a = model.host_changed.connect([&] { ++host; });
  Connection b = model.settings_changed.connect([&] { ++settings; });
  ASSERT_TRUE(model.host() && model.settings());
  EXPECT_TRUE(model.host()->is_null());
  model.set_host(std::make_shared<const nlohmann::json>(nlohmann::json{{"cpus", 4}}));
  EXPECT_EQ(model.host()->value("cpus", 0), 4);
  model.set_settings(nullptr);  // reads as null, not as no value
  ASSERT_TRUE(model.settings());
  EXPECT_TRUE(model.settings()->is_null());
  EXPECT_EQ(host, 1);
  EXPECT_EQ(settings, 1);
}

TEST(Signal, SlotsCutBeforeOrDuringAnEmissionAreNotCalled) {
  Signal<int> signal;
  std::vector<std::string> calls;
  Connection second;
  Connection late;
  Connection first = signal.connect([&](int n) {
    calls.push_back("first " + std::to_string(n));
    second.disconnect();  // cut while the signal runs
    if (!late.connected()) late = signal.connect([&](int m) { calls.push_back("late " + std::to_string(m)); });
  });
  second = signal.connect([&](int n) { calls.push_back("second " + std::to_string(n)); });
  {
    Connection scoped = signal.connect([&](int n) { calls.push_back("scoped " + std::to_string(n)); });
  }  // gone with its connection
  signal.emit(1);
  signal.emit(2);
  // The slot connected during the first emission waits for the second.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "late 2"}));
  first.disconnect();
  late.disconnect();
  EXPECT_TRUE(signal.empty());

  // A connection that outlives its signal cuts nothing and does not crash.
  Connection outliving;
  {
    Signal<> brief;
    outliving = brief.connect([] {});
    EXPECT_TRUE(outliving.connected());
  }
  EXPECT_FALSE(outliving.connected());
}

}  // namespace
}  // namespace cv
