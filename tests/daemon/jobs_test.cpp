// The jobs table: states, cancel, persistence across engines, and api/jobs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

  jobs.set_running(id);
  cvd::JobProgress step;
  step.progress = 0.5;
  step.stage = "copying";
  step.bytes_done = 10;
  jobs.progress(id, step);
  jobs.finish_done(id, json{{"id", "box-2"}});
  jobs.finish_failed(id, "too late");  // an ended job stays ended

  const json done = jobs.get(id).value();
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["result"], json({{"id", "box-2"}}));
  EXPECT_EQ(done["progress"], 0.5);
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
  // A hook set after the cancel arrived runs at once.
  const std::string late = jobs.create(job_request("scan", "Scanning"))["id"];
  jobs.set_running(late);
  ASSERT_TRUE(jobs.cancel(late).ok());
  bool late_hook = false;
  jobs.on_cancel(late, [&] { late_hook = true; });
  EXPECT_TRUE(late_hook);
}

TEST_F(JobTableTest, StopAllRecordsJobsCutOffAndNextEngineReadsThem) {
  std::string cut, quick;
  {
    cvd::JobTable jobs(file(), hub);
    cut = jobs.create(job_request("export", "Exporting a"))["id"];
    quick = jobs.create(job_request("scan", "Scanning"))["id"];
    jobs.set_running(cut);
    jobs.set_running(quick);
    jobs.on_cancel(quick, [&] { jobs.finish_cancelled(quick); });  // reacts to its flag at once
    jobs.stop_all(100);
    EXPECT_EQ(jobs.get(quick).value()["state"], "cancelled");
    EXPECT_EQ(jobs.get(cut).value()["state"], "failed");
    EXPECT_EQ(jobs.get(cut).value()["message"], "Corrivan's engine stopped before this finished.");
  }
  cvd::JobTable next(file(), hub);
  const auto list = next.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], cut);  // oldest first
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_EQ(list[1]["state"], "cancelled");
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

}  // namespace
