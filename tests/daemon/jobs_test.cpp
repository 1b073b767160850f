// The jobs table: states, cancel, persistence across engines, and api/jobs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <string>

#include "daemon/engine_fixture.hpp"
#include "events/event_hub.hpp"
#include "jobs/job_table.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

struct Capture : cvd::EventListener {
  void deliver(std::shared_ptr<const std::string> m) override { messages.push_back(json::parse(*m)); }
  void close(unsigned short) override {}
  std::vector<json> messages;
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["job"]["state"]);
    return out;
  }
};

cvd::JobSpec job_request(std::string kind, std::string title, std::optional<std::string> vm_id = {}, bool cancellable = true) {
  cvd::JobSpec s;
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.vm_id = std::move(vm_id);
  s.cancellable = cancellable;
  return s;
}

class JobTableTest : public ::testing::Test {
 protected:
  void SetUp() override { hub.add_listener(capture); }
  std::string file() const { return (root.path / "state" / "jobs.json").string(); }

  EngineRoot root;
  boost::asio::io_context io;
  cvd::EventHub hub{io};
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(JobTableTest, LifecycleEmitsEveryStateAndRecordsTheEnd) {
  cvd::JobTable jobs(file(), hub);
  const json created = jobs.create(job_request("clone", "Cloning box", "box"));
  const std::string id = created["id"];
  EXPECT_TRUE(id.starts_with("j-"));
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(created["state"], "queued");
  EXPECT_TRUE(created["created"].is_number_integer());
  EXPECT_EQ(created.count("finished"), 0u);
  EXPECT_EQ(created.count("progress"), 0u);  // absent, never null

  EXPECT_TRUE(jobs.set_running(id));
  EXPECT_TRUE(jobs.set_running(id)) << "a second start of a running job still lets its worker on";
  cvd::JobProgress step;
  step.progress = 0.5;
  step.stage = "copying";
  step.bytes_done = 10;
  step.bytes_total = 40;
  jobs.progress(id, step);
  jobs.finish_done(id, json{{"id", "box-2"}});
  jobs.finish_failed(id, "too late");  // an ended job stays ended

  const json done = jobs.get(id).value();
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["result"], json({{"id", "box-2"}}));
  // Done is all of it, whatever the last (throttled) report said.
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["bytes_done"], 40);
  EXPECT_EQ(done["vm_id"], "box");
  EXPECT_TRUE(done["finished"].is_number_integer());
  EXPECT_FALSE(jobs.any_active_for_vm("box"));
  // Progress alone is throttled (its timer never ran here); state changes go at once.
  EXPECT_EQ(capture->states(), (std::vector<std::string>{"queued", "running", "done"}));

  const json on_disk = json::parse(read_text_file(file()));
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0]["state"], "done");
}

TEST_F(JobTableTest, CancelByState) {
  cvd::JobTable jobs(file(), hub);
  const std::string queued = jobs.create(job_request("scan", "Scanning for images"))["id"];
  const std::string running = jobs.create(job_request("download", "Downloading x"))["id"];
  const std::string fixed = jobs.create(job_request("snapshot", "Taking snapshot a", {}, false))["id"];
  jobs.set_running(running);
  jobs.set_running(fixed);
  int hook_calls = 0;
  jobs.on_cancel(running, [&] { ++hook_calls; });

  // Queued: cancelled at once.
  auto r = jobs.cancel(queued);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["state"], "cancelled");

  // Running: flag and hook; the worker ends it.
  r = jobs.cancel(running);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["state"], "running");
  EXPECT_TRUE(jobs.cancel_requested(running));
  EXPECT_EQ(hook_calls, 1);
  jobs.finish_cancelled(running);
  EXPECT_EQ(jobs.get(running).value()["state"], "cancelled");

  struct Case {
    std::string id;
    unsigned status;
    std::string message;
  } refusals[] = {
      {queued, 409, "That job has already finished."},
      {fixed, 409, "Taking snapshot a can't be stopped halfway; it ends by itself in a moment."},
      {"j-000000000000", 404, "There's no job j-000000000000; the engine may have restarted."},
  };
  for (const auto& c : refusals) {
    const auto refused = jobs.cancel(c.id);
    ASSERT_FALSE(refused.ok()) << c.id;
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // A worker whose job was cancelled while it waited, or ended, or never made, is told not to start.
  EXPECT_FALSE(jobs.set_running(queued));
  EXPECT_EQ(jobs.get(queued).value()["state"], "cancelled");
  EXPECT_FALSE(jobs.set_running(running));
  EXPECT_FALSE(jobs.set_running("j-000000000000"));
  // A hook set after the cancel arrived runs at once.
  const std::string late = jobs.create(job_request("scan", "Scanning"))["id"];
  jobs.set_running(late);
  ASSERT_TRUE(jobs.cancel(late).ok());
  bool late_hook = false;
  jobs.on_cancel(late, [&] { late_hook = true; });
  EXPECT_TRUE(late_hook);
}

TEST_F(JobTableTest, StopAllRecordsJobsCutOffAndNextEngineReadsThem) {
  const std::string stopped = "Corrivan's engine stopped before this finished.";
  std::string cut, quick;
  {
    cvd::JobTable jobs(file(), hub);
    cut = jobs.create(job_request("export", "Exporting a"))["id"];
    quick = jobs.create(job_request("clone", "Cloning b"))["id"];
    jobs.set_running(cut);
    jobs.set_running(quick);
    jobs.on_cancel(quick, [&] { jobs.finish_cancelled(quick); });  // reacts to its flag at once
    jobs.stop_all(100);
    // Not a user's choice: a job the stop cut off failed, whether it ended in time or not.
    for (const auto& id : {quick, cut}) {
      EXPECT_EQ(jobs.get(id).value()["state"], "failed") << id;
      EXPECT_EQ(jobs.get(id).value()["message"], stopped) << id;
    }
  }
  cvd::JobTable next(file(), hub);
  const auto list = next.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], cut);  // oldest first
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_EQ(list[1]["state"], "failed");
}

TEST_F(JobTableTest, AJobAUserCancelledStaysCancelledWhenTheEngineStopsMeanwhile) {
  cvd::JobTable jobs(file(), hub);
  const std::string id = jobs.create(job_request("import", "Importing c"))["id"];
  jobs.set_running(id);
  cvd::JobProgress said;
  said.message = "Copying disk 1 of 2";
  jobs.progress(id, said);
  ASSERT_TRUE(jobs.cancel(id).ok());
  // Its worker is still removing what it made when the stop begins.
  std::thread worker([&] {
    while (!jobs.stopping()) std::this_thread::yield();
    jobs.finish_cancelled(id);
  });
  jobs.stop_all(60000);  // returns once the job ended
  worker.join();
  const json ended = jobs.get(id).value();
  EXPECT_EQ(ended["state"], "cancelled");
  EXPECT_FALSE(ended.contains("message")) << "the progress text went with the work";
}

TEST_F(JobTableTest, KeepsTheMostRecentFinishedJobsAndEveryActiveOne) {
  cvd::JobTable jobs(file(), hub);
  const std::string active = jobs.create(job_request("scan", "Scanning"))["id"];
  std::string first_done;
  for (int i = 0; i < 205; ++i) {
    const std::string id = jobs.create(job_request("disk", "Disk " + std::to_string(i)))["id"];
    if (i == 0) first_done = id;
    jobs.finish_done(id);
  }
  const auto list = jobs.list();
  EXPECT_EQ(list.size(), 201u);
  EXPECT_EQ(list.front()["id"], active);
  EXPECT_FALSE(jobs.get(first_done).has_value());
  EXPECT_EQ(list.back()["title"], "Disk 204");
  EXPECT_EQ(json::parse(read_text_file(file())).size(), 201u);
}

TEST(EngineJobs, JobsOfAnEngineThatDiedReadFailedInTheNextOne) {
  EngineRoot root;
  fs::create_directories(root.jobs_file().parent_path());
  std::ofstream(root.jobs_file()) << R"([
    {"id":"j-aaaaaaaaaaaa","kind":"download","title":"Downloading a","state":"running","progress":0.25,"created":100},
    {"id":"j-bbbbbbbbbbbb","kind":"scan","title":"Scanning","state":"done","created":50,"finished":60},
    {"id":"broken"}
  ])";
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  const auto list = engine.get("api/jobs");
  ASSERT_EQ(list.status, 200u);
  const auto jobs = list.json();
  ASSERT_EQ(jobs.size(), 2u) << list.body;
  EXPECT_EQ(jobs[0]["id"], "j-aaaaaaaaaaaa");
  EXPECT_EQ(jobs[0]["state"], "failed");
  EXPECT_EQ(jobs[0]["message"], "Corrivan's engine stopped before this finished.");
  EXPECT_EQ(jobs[0]["progress"], 0.25);
  EXPECT_EQ(jobs[1]["state"], "done");

  const auto one = engine.get("api/jobs/j-bbbbbbbbbbbb");
  ASSERT_EQ(one.status, 200u);
  EXPECT_EQ(one.json()["finished"], 60);
  const auto cancel = engine.post("api/jobs/j-aaaaaaaaaaaa/cancel");
  EXPECT_EQ(cancel.status, 409u);
  EXPECT_EQ(cancel.json()["error"], "That job has already finished.");
  EXPECT_EQ(engine.post("api/jobs/j-cccccccccccc/cancel").status, 404u);

  // The event stream's first burst carries the job that ended just now, not the old one.
  auto ws = engine.open_websocket("api/events");
  ASSERT_EQ(ws->refused_status, 0u) << ws->error;
  EXPECT_EQ(json::parse(ws->read_text().value())["type"], "hello");
  const auto burst_job = json::parse(ws->read_text().value());
  EXPECT_EQ(burst_job["type"], "job");
  EXPECT_EQ(burst_job["job"]["id"], "j-aaaaaaaaaaaa");
  EXPECT_FALSE(ws->read_text(300ms).has_value());
}

// A damaged record in jobs.json is read as far as it goes, or left out with a line in
// the engine log; the engine starts either way.
TEST(EngineJobs, DamagedRecordsAreReadAsFarAsTheyGoOrLeftOut) {
  EngineRoot root;
  struct Case {
    const char* id;
    json record;
    bool listed;
  } cases[] = {
      {"j-aaaaaaaaaaa1",
       {{"kind", "export"}, {"state", "running"}, {"child", {{"pid", "12"}, {"start", "soon"}, {"boot", 7}}}}, true},
      {"j-aaaaaaaaaaa2", {{"kind", "clone"}, {"state", "running"}, {"child", json::object()}}, true},
      {"j-aaaaaaaaaaa3", {{"kind", "import"}, {"state", "running"}, {"child", 5}, {"work_folder", 9}}, true},
      {"j-aaaaaaaaaaa4", {{"kind", "scan"}}, false},  // without its state
      {"j-aaaaaaaaaaa5", {{"kind", "scan"}, {"state", 3}}, false},
  };
  json stored = json::array({"not a job", 42});
  for (const auto& c : cases) {
    json record = c.record;
    record["id"] = c.id;
    record["title"] = c.id;
    stored.push_back(record);
  }
  fs::create_directories(root.jobs_file().parent_path());
  std::ofstream(root.jobs_file()) << stored.dump();

  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  std::map<std::string, json> listed;
  for (const auto& job : engine.get("api/jobs").json()) listed[job.value("id", "")] = job;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(listed.count(c.id), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(listed[c.id]["message"], "Corrivan's engine stopped before this finished.");
    }
  }
  const std::string log = engine.log();
  for (const char* id : {"j-aaaaaaaaaaa1", "j-aaaaaaaaaaa2"}) {
    EXPECT_NE(log.find(std::string("job:") + id + ": its helper's record in jobs.json is damaged"), std::string::npos)
        << log;
  }
  std::size_t left_out = 0;
  for (auto at = log.find("a job in jobs.json was left out"); at != std::string::npos;
       at = log.find("a job in jobs.json was left out", at + 1))
    ++left_out;
  EXPECT_EQ(left_out, 4u) << log;  // the two that are no records, and the two without a usable state
}

// Started here, so this test can tell how it ended.
struct LeftChild {
  LeftChild() {
    const char* argv[] = {"sleep", "600", nullptr};
    ::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  }
  ~LeftChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // How it ended within `deadline`: the signal, 0 when it is still running.
  int ended_by(std::chrono::milliseconds deadline) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!ended) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  std::int64_t start() const { return cvd::process_start(pid); }
  pid_t pid = -1;
};

// What a killed engine's jobs left: the next engine ends their helper programs and
// removes the folders they still mark, and nothing else.
TEST(EngineJobs, TheNextEngineEndsWhatAKilledEngineLeftRunningAndHalfMade) {
  EngineRoot root;
  LeftChild helper, stranger;
  ASSERT_GT(helper.pid, 0);
  ASSERT_GT(stranger.pid, 0);
  const fs::path vms = root.data_home() / "corrivan" / "vms";
  const fs::path half_made = vms / "made", finished = vms / "kept", other_job = root.home() / "box-export";
  for (const auto& dir : {half_made, finished, other_job}) fs::create_directories(dir);
  std::ofstream(half_made / ".corrivan-unfinished") << "j-aaaaaaaaaaaa";
  std::ofstream(half_made / "disk0.qcow2") << "half a disk";
  std::ofstream(finished / "config.json") << tiny_machine("Kept", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9f10").dump();
  std::ofstream(other_job / ".corrivan-unfinished") << "j-dddddddddddd";  // not this job's
  const std::string boot = cvd::boot_id();
  json jobs = json::array({
      {{"id", "j-aaaaaaaaaaaa"}, {"kind", "create-vm"}, {"title", "Creating Made"}, {"state", "running"}, {"created", 100},
       {"work_folder", half_made.string()}, {"child", {{"pid", helper.pid}, {"start", helper.start()}, {"boot", boot}}}},
      // A pid that another process has now: its start time differs.
      {{"id", "j-bbbbbbbbbbbb"}, {"kind", "export"}, {"title", "Exporting Box"}, {"state", "running"}, {"created", 101},
       {"work_folder", other_job.string()},
       {"child", {{"pid", stranger.pid}, {"start", stranger.start() + 1}, {"boot", boot}}}},
      // Completed: its folder lost the marker, and the job its record.
      {{"id", "j-cccccccccccc"}, {"kind", "clone"}, {"title", "Cloning Kept"}, {"state", "done"}, {"created", 102},
       {"finished", 103}},
  });
  fs::create_directories(root.jobs_file().parent_path());
  std::ofstream(root.jobs_file()) << jobs.dump();

  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  EXPECT_EQ(helper.ended_by(10s), SIGKILL) << engine.log();
  EXPECT_FALSE(fs::exists(half_made));
  EXPECT_TRUE(fs::exists(other_job / ".corrivan-unfinished"));
  EXPECT_EQ(stranger.ended_by(0ms), 0) << "a process that only has the recorded pid was killed";
  const json listed = engine.get("api/vms").json();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "kept");
  for (const auto& job : engine.get("api/jobs").json()) {
    EXPECT_FALSE(job.contains("work_folder")) << job.dump();
    EXPECT_FALSE(job.contains("child")) << job.dump();
  }
  // Dealt with once: the records lose what the next engine needed.
  const json stored = json::parse(read_text_file(root.jobs_file()));
  for (const auto& job : stored) EXPECT_FALSE(job.contains("work_folder") || job.contains("child")) << job.dump();
}

}  // namespace
