// Clones and exports cut off by the engine dying (SIGKILL at each named step of
// the job, through CORRIVAN_TEST_KILL_AT) or stopping (SIGTERM while the job is
// held at a step, through CORRIVAN_TEST_HOLD_AT). The next engine must leave the
// source machine as it was, or both machines complete, with nothing half-made
// left behind or listed twice; and the machines must start with their data.

#include "storage_fixture.hpp"

#include <set>

namespace cvtest {
namespace {

using nlohmann::json;

constexpr std::int64_t kDataOffset = 1 << 20;
constexpr int kData = 0x5a;
const char* const kStopped = "Corrivan's engine stopped before this finished.";

class InterruptedTransfer : public StorageTest {
 protected:
  // "box" with one disk of `format` in its folder, holding kData at kDataOffset.
  void make_source(const std::string& format) {
    const fs::path disk = vm_dir("box") / (format == "raw" ? "disk0.img" : "disk0.qcow2");
    fs::create_directories(disk.parent_path());
    qemu_img({"create", "-q", "-f", format, disk.string(), "64M"});
    write_guest_bytes(disk, format, kDataOffset, kData);
    write_machine(root, "box", machine_with_disk("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f21", disk, format));
  }

  void start_engine_with(const std::string& variable, const std::string& step) {
    EngineOptions options;
    options.env[variable] = step;
    engine = std::make_unique<EngineProcess>(root, options);
    ASSERT_TRUE(engine->wait_ready()) << engine->log();
  }

  // Starts the job and waits for the engine to kill itself at `step` (perhaps before
  // the reply to the request went out: the next engine's job list names the job).
  void kill_during(const std::string& step, const std::string& path, const json& body) {
    start_engine_with("CORRIVAN_TEST_KILL_AT", step);
    const auto started = call("POST", path, body);
    if (started.status != 0) {
      ASSERT_EQ(started.status, 200u) << started.body;
    }
    ASSERT_EQ(engine->wait_exit(120s), 128 + SIGKILL) << "the engine didn't reach " << step << "\n" << engine->log();
    EXPECT_NE(engine->log().find("killed at " + step), std::string::npos) << engine->log();
    job_id.clear();
  }

  // Starts the job, waits until it is held at `step`, then stops the engine.
  void stop_during(const std::string& step, const std::string& path, const json& body) {
    start_engine_with("CORRIVAN_TEST_HOLD_AT", step);
    const auto started = call("POST", path, body);
    ASSERT_EQ(started.status, 200u) << started.body;
    job_id = started.json().value("id", "");
    ASSERT_TRUE(wait_until([&] { return engine->log().find("job held at " + step) != std::string::npos; }, 120s))
        << engine->log();
    engine->signal(SIGTERM);
    ASSERT_EQ(engine->wait_exit(60s), 0) << engine->log();
  }

  std::set<std::string> listed_ids() {
    std::set<std::string> ids;
    for (const auto& vm : engine->get("api/vms").json()) ids.insert(vm.value("id", ""));
    return ids;
  }
  std::set<std::string> folders(const fs::path& dir) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
  }
  // A machine's disk as its configuration says, readable with its data.
  void expect_disk_holds_data(const std::string& id, const std::string& want_format, bool overlay) {
    const json config = stored(id);
    ASSERT_TRUE(config.is_object()) << id;
    const json& disk = config["disks"][0];
    const std::string file = disk.value("file", "");
    EXPECT_EQ(disk.value("format", ""), want_format) << id;
    const json info = json::parse(qemu_img({"info", "--output=json", "-U", file}), nullptr, false);
    EXPECT_EQ(info.value("format", ""), want_format) << id << ": " << file;
    EXPECT_EQ(info.contains("backing-filename"), overlay) << id << ": " << info.dump();
    EXPECT_TRUE(guest_bytes_are(file, want_format, kDataOffset, kData)) << id;
  }
  void expect_starts(const std::string& id) {
    const auto r = call("POST", "api/vms/" + id + "/actions/start");
    ASSERT_EQ(r.status, 200u) << id << ": " << r.body;
    EXPECT_TRUE(poll_state(*engine, id, "running", 60s)) << id;
    ok("POST", "api/vms/" + id + "/actions/stop");
  }
  void expect_job_cut_off() {
    const json jobs = ok("GET", "api/jobs");
    ASSERT_FALSE(jobs.empty());
    // The newest job, when the request's reply didn't name it.
    const json job = job_id.empty() ? jobs.back() : ok("GET", "api/jobs/" + job_id);
    EXPECT_EQ(job.value("state", ""), "failed") << job.dump();
    EXPECT_EQ(job.value("message", ""), kStopped) << job.dump();
  }
  // No helper program of this test's engines still running.
  bool no_helper_left() const {
    return wait_until([&] { return cvtest::pids_mentioning(root.path, "qemu-img").empty(); }, 10s);
  }
  fs::path bases() const { return root.data_home() / "corrivan" / "bases"; }

  std::string job_id;
};

struct LinkedKill {
  const char* step;
  const char* format;
  bool both;  // the clone was committed: the next engine completes it
};

void PrintTo(const LinkedKill& k, std::ostream* os) { *os << k.format << " source, killed at " << k.step; }

class LinkedCloneKilled : public InterruptedTransfer, public ::testing::WithParamInterface<LinkedKill> {};

TEST_P(LinkedCloneKilled, LeavesTheSourceAsItWasOrBothMachinesComplete) {
  const LinkedKill& k = GetParam();
  make_source(k.format);
  kill_during(k.step, "api/vms/box/clone", {{"name", "Box (copy)"}, {"link", true}});
  ASSERT_TRUE(no_helper_left());
  start_engine();

  const std::set<std::string> machines = k.both ? std::set<std::string>{"box", "box-copy"} : std::set<std::string>{"box"};
  EXPECT_EQ(listed_ids(), machines);
  EXPECT_EQ(folders(root.data_home() / "corrivan" / "vms"), machines) << "a folder that isn't a machine stayed";
  const std::string ext = std::string(k.format) == "raw" ? "img" : "qcow2";
  EXPECT_EQ(folders(vm_dir("box")), (std::set<std::string>{"config.json", "disk0." + ext}));
  expect_disk_holds_data("box", k.both ? "qcow2" : k.format, k.both);

  // Bases: one, read-only and indexed for both machines, or none at all; no record
  // of the switch and no cut-off index write left.
  std::set<std::string> base_files = folders(bases());
  base_files.erase("index.json");
  if (k.both) {
    expect_disk_holds_data("box-copy", "qcow2", true);
    ASSERT_EQ(base_files.size(), 1u) << ::testing::PrintToString(base_files);
    const std::string base = *base_files.begin();
    EXPECT_TRUE(base.ends_with(".qcow2")) << base;
    EXPECT_EQ(mode_of(bases() / base), 0444u);
    EXPECT_EQ(json::parse(read_text_file(bases() / "index.json"))[base], json({"box", "box-copy"}));
  } else {
    EXPECT_TRUE(base_files.empty()) << ::testing::PrintToString(base_files);
  }
  expect_job_cut_off();

  expect_starts("box");
  if (k.both) expect_starts("box-copy");
  // The name is free (or taken by the complete clone): another clone gets the next id.
  const json again = run_job("POST", "api/vms/box/clone", {{"name", "Box (copy)"}, {"link", true}});
  ASSERT_EQ(again.value("state", ""), "done") << again.dump();
  EXPECT_EQ(again["result"]["id"], k.both ? "box-copy-2" : "box-copy");
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, LinkedCloneKilled,
    ::testing::Values(LinkedKill{"clone:folder-made", "raw", false}, LinkedKill{"clone:intent-written", "raw", false},
                      LinkedKill{"clone:base-moved", "raw", false}, LinkedKill{"clone:source-overlay-made", "raw", false},
                      LinkedKill{"clone:source-overlay-placed", "raw", false},
                      LinkedKill{"clone:clone-overlay-made", "raw", false}, LinkedKill{"clone:config-written", "raw", false},
                      LinkedKill{"clone:committed", "raw", true}, LinkedKill{"clone:indexed", "raw", true},
                      LinkedKill{"clone:source-config-written", "raw", true},
                      LinkedKill{"clone:base-moved", "qcow2", false},
                      LinkedKill{"clone:source-overlay-placed", "qcow2", false},
                      LinkedKill{"clone:config-written", "qcow2", false}, LinkedKill{"clone:indexed", "qcow2", true}),
    [](const ::testing::TestParamInfo<LinkedKill>& info) {
      std::string name = std::string(info.param.format) + "_" + info.param.step;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(InterruptedTransfer, AFullCloneOrAnExportKilledMidCopyLeavesNoFolder) {
  make_source("qcow2");
  const fs::path out = root.home() / "exports";
  fs::create_directories(out);
  struct Case {
    const char* step;
    const char* path;
    json body;
  } cases[] = {
      {"clone:copying", "api/vms/box/clone", {{"name", "Box (copy)"}, {"link", false}}},
      {"export:converting", "api/vms/box/export", {{"dir", out.string()}, {"format", "vmdk"}, {"compress", false}}},
      {"export:manifest-written", "api/vms/box/export", {{"dir", out.string()}, {"format", "qcow2"}, {"compress", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    kill_during(c.step, c.path, c.body);
    EXPECT_TRUE(no_helper_left());
    start_engine();
    EXPECT_EQ(listed_ids(), std::set<std::string>{"box"});
    EXPECT_EQ(folders(root.data_home() / "corrivan" / "vms"), std::set<std::string>{"box"});
    EXPECT_EQ(folders(out), std::set<std::string>{}) << "a half-made export stayed";
    expect_job_cut_off();
    // Its name is free again.
    const json again = run_job("POST", c.path, c.body);
    ASSERT_EQ(again.value("state", ""), "done") << again.dump();
    if (std::string(c.path).ends_with("clone")) {
      EXPECT_EQ(again["result"]["id"], "box-copy");
      ok("DELETE", "api/vms/box-copy?files=delete");
    } else {
      EXPECT_EQ(again["result"]["dir"], (out / "box-export").string());
      fs::remove_all(out / "box-export");
    }
    engine.reset();
  }
  start_engine();
  expect_disk_holds_data("box", "qcow2", false);
  expect_starts("box");
}

// A machine deleted with its files, the engine killed once the folder has left the
// library and once part of its 30 files are gone: the next engine lists it no more,
// keeps nothing of it, and lets go of the linked-clone base it alone still used.
TEST_F(InterruptedTransfer, ADeletionKilledAtEachStepLeavesNoRemnant) {
  for (const char* step : {"delete:moved-out", "delete:removing"}) {
    SCOPED_TRACE(step);
    make_source("qcow2");
    start_engine();
    ASSERT_EQ(run_job("POST", "api/vms/box/clone", {{"name", "Box (copy)"}, {"link", true}}).value("state", ""), "done");
    ok("DELETE", "api/vms/box-copy?files=delete");
    engine.reset();
    for (int i = 0; i < 30; ++i) std::ofstream(vm_dir("box") / ("file-" + std::to_string(i))) << i;
    start_engine_with("CORRIVAN_TEST_KILL_AT", step);
    const auto deleted = call("DELETE", "api/vms/box?files=delete");
    EXPECT_EQ(deleted.status, 0u) << "answered before the kill: " << deleted.body;
    ASSERT_EQ(engine->wait_exit(60s), 128 + SIGKILL) << "the engine didn't reach " << step << "\n" << engine->log();

    start_engine();
    EXPECT_EQ(listed_ids(), std::set<std::string>{});
    EXPECT_EQ(folders(root.data_home() / "corrivan" / "vms"), std::set<std::string>{}) << "a remnant stayed";
    EXPECT_EQ(folders(bases()), std::set<std::string>{"index.json"}) << "the base stayed";
    EXPECT_EQ(json::parse(read_text_file(bases() / "index.json")), json::object());
    engine.reset();
  }
}

TEST_F(InterruptedTransfer, AnEngineStoppingMidJobRecordsItAsFailedAndUndoesIt) {
  make_source("raw");
  const fs::path out = root.home() / "exports";
  fs::create_directories(out);
  struct Case {
    const char* step;
    const char* path;
    json body;
  } cases[] = {
      {"clone:copying", "api/vms/box/clone", {{"name", "Copy"}, {"link", false}}},
      {"clone:base-moved", "api/vms/box/clone", {{"name", "Copy"}, {"link", true}}},
      {"export:converting", "api/vms/box/export", {{"dir", out.string()}, {"format", "qcow2"}, {"compress", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    stop_during(c.step, c.path, c.body);
    start_engine();
    expect_job_cut_off();
    EXPECT_EQ(listed_ids(), std::set<std::string>{"box"});
    EXPECT_EQ(folders(root.data_home() / "corrivan" / "vms"), std::set<std::string>{"box"});
    EXPECT_EQ(folders(out), std::set<std::string>{});
    expect_disk_holds_data("box", "raw", false);
    engine.reset();
  }
  start_engine();
  expect_starts("box");
}

}  // namespace
}  // namespace cvtest
