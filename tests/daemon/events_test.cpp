// The event hub's coalescing, and the api/events stream of the real engine.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "daemon/engine_fixture.hpp"
#include "engine/version.hpp"
#include "events/event_hub.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Checks what the event hub sends its listeners, and when. Most tests publish into a hub inside
// the test process and let Capture record the parsed messages; the io_context runs only when the
// test says so, so a message seen before a drain was delivered during the publish call itself. One
// test runs the timers on a second thread to check the order across threads, and the last starts a
// real engine and reads the stream over a WebSocket up to its close code.
struct Capture : cvd::EventListener {
  void deliver(std::shared_ptr<const std::string> m) override { messages.push_back(json::parse(*m)); }
  void close(unsigned short code) override { closed_with = code; }
  std::vector<json> messages;
  unsigned short closed_with = 0;
};

// The id doubles as the name, and `memory` is the mark by which a test tells which of several
// summaries of a machine was delivered.
json summary(const std::string& id, const std::string& state, int memory) {
  return {{"id", id}, {"name", id}, {"state", state}, {"memory_mib", memory}};
}

class EventHubTest : public ::testing::Test {
 protected:
  void SetUp() override { hub.add_listener(capture); }
  // Runs the hub's timers until none is left: merged messages come out then.
  void drain() {
    // A run that ended for lack of work leaves the context stopped, and run() on a stopped one
    // returns at once; restart() clears that, so a test can drain more than once.
    io.restart();
    io.run();
  }
  // Declared before `hub`, which is built on it, and so destroyed after it.
  boost::asio::io_context io;
  cvd::EventHub hub{io};
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(EventHubTest, ChangesWithinTheWindowAreMergedIntoTheNewest) {
  // The marks are 64, 128, 192, 256 and 320: of the five only the newest, 5 * 64 = 320, may come
  // out.
  for (int m = 1; m <= 5; ++m) hub.publish_vm("a", summary("a", "running", m * 64), cvd::VmChange::Other);
  hub.publish_vm("b", summary("b", "running", 1), cvd::VmChange::Other);
  EXPECT_TRUE(capture->messages.empty());
  drain();
  ASSERT_EQ(capture->messages.size(), 2u);
  EXPECT_EQ(capture->messages[0]["type"], "vm");
  EXPECT_EQ(capture->messages[0]["vm"]["memory_mib"], 320);
  EXPECT_EQ(capture->messages[1]["vm"]["id"], "b");
}

TEST_F(EventHubTest, StateChangeGoesAtOnceAndSupersedesWhatWaited) {
  hub.publish_vm("a", summary("a", "running", 64), cvd::VmChange::Usage);
  hub.publish_vm("a", summary("a", "running", 128), cvd::VmChange::Other);
  hub.publish_vm("a", summary("a", "paused", 256), cvd::VmChange::State);
  ASSERT_EQ(capture->messages.size(), 1u);
  EXPECT_EQ(capture->messages[0]["vm"]["state"], "paused");
  drain();
  EXPECT_EQ(capture->messages.size(), 1u);  // the older, merged ones are not sent after it
}

// Machines sampled on one tick go out together: a state change a moment before
// does not push a machine's usage to a later phase, yet usage alone stays held
// to its gap.
TEST_F(EventHubTest, UsageGoesOutOnItsTickWhateverCameBefore) {
  hub.publish_vm("a", summary("a", "running", 64), cvd::VmChange::State);
  hub.publish_vm("b", summary("b", "running", 64), cvd::VmChange::Other);
  drain();
  ASSERT_EQ(capture->messages.size(), 2u);
  for (const char* id : {"a", "b"}) hub.publish_vm(id, summary(id, "running", 128), cvd::VmChange::Usage);
  io.restart();
  io.poll();  // what is due now, no waiting
  ASSERT_EQ(capture->messages.size(), 4u);
  EXPECT_EQ(capture->messages[2]["vm"]["memory_mib"], 128);
  EXPECT_EQ(capture->messages[3]["vm"]["memory_mib"], 128);
  // Comes right behind the 128 sample. poll() runs just the handlers already due, so this one must
  // still be held back there and come out in the drain, as the fifth message.
  hub.publish_vm("a", summary("a", "running", 256), cvd::VmChange::Usage);
  io.restart();
  io.poll();
  EXPECT_EQ(capture->messages.size(), 4u) << "a second sample right after the first waits";
  drain();
  ASSERT_EQ(capture->messages.size(), 5u);
  EXPECT_EQ(capture->messages[4]["vm"]["memory_mib"], 256);
}

TEST_F(EventHubTest, RemovalDropsPendingChangesOfThatMachine) {
  // Still waiting when the removal comes; were it kept, the drain would bring back a machine the
  // client was just told is gone.
  hub.publish_vm("a", summary("a", "running", 64), cvd::VmChange::Other);
  hub.publish_vm_removed("a");
  drain();
  ASSERT_EQ(capture->messages.size(), 1u);
  EXPECT_EQ(capture->messages[0], json({{"type", "vm-removed"}, {"id", "a"}}));
}

TEST_F(EventHubTest, JobProgressIsThrottledButTheFinalStateAlwaysSent) {
  const json base = {{"id", "j-1"}, {"state", "running"}};
  hub.publish_job("j-1", base, cvd::JobChange::State);
  // Ten progress reports, 0.1 to 1.0, while the timers aren't running: they wait, and the final
  // state then replaces them, which leaves two messages out of twelve publishes.
  for (int i = 1; i <= 10; ++i) {
    json j = base;
    j["progress"] = i / 10.0;
    hub.publish_job("j-1", j, cvd::JobChange::Progress);
  }
  json done = base;
  done["state"] = "done";
  hub.publish_job("j-1", done, cvd::JobChange::State);
  drain();
  ASSERT_EQ(capture->messages.size(), 2u);
  EXPECT_EQ(capture->messages[0]["job"]["state"], "running");
  EXPECT_EQ(capture->messages[1]["job"]["state"], "done");
}

TEST(EventHubOrder, ADelayedProgressNeverLandsAfterTheFinalState) {
  // The hub's timers run on their own thread, as in the engine. This listener is
  // slow with progress, so a final state published meanwhile from another thread
  // would overtake a progress message already taken out for delivery.
  struct SlowWithProgress : cvd::EventListener {
    void deliver(std::shared_ptr<const std::string> m) override {
      json message = json::parse(*m);
      if (message["job"].contains("progress")) {
        // A promise can be set just once, which holds because the test publishes a single progress
        // report.
        entered.set_value();
        // Sleeps before taking the lock, so received() isn't blocked while the delivery is held
        // open.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::lock_guard lock(mu);
      states.push_back(message["job"].contains("progress") ? "progress" : message["job"]["state"].get<std::string>());
    }
    void close(unsigned short) override {}
    std::vector<std::string> received() {
      std::lock_guard lock(mu);
      return states;
    }
    std::promise<void> entered;
    std::mutex mu;
    std::vector<std::string> states;
  };
  boost::asio::io_context io;
  // Without the guard run() would return as soon as no timer was pending, possibly before the hub
  // had set one.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    // The inner block ends the hub's life while the context and its thread still exist.
    cvd::EventHub hub{io};
    auto listener = std::make_shared<SlowWithProgress>();
    hub.add_listener(listener);
    const json running = {{"id", "j-1"}, {"state", "running"}};
    hub.publish_job("j-1", running, cvd::JobChange::State);
    json progress = running;
    progress["progress"] = 0.5;
    hub.publish_job("j-1", progress, cvd::JobChange::Progress);
    // From here the runner thread is inside deliver() with the progress message, the moment at
    // which an overtaking final state would show.
    ASSERT_EQ(listener->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    json done = running;
    done["state"] = "done";
    hub.publish_job("j-1", done, cvd::JobChange::State);
    // The final state may be recorded after publish_job has returned, so the test polls for up to
    // ten seconds rather than looking once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listener->received().size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(listener->received(), (std::vector<std::string>{"running", "progress", "done"}));
  }
  // stop() makes run() return even with a timer still pending, so join() doesn't have to wait for
  // it.
  work.reset();
  io.stop();
  runner.join();
}

TEST_F(EventHubTest, FirstBurstIsHelloMachinesByIdThenRecentJobs) {
  // No providers are set yet, so the burst is the hello alone.
  auto first = hub.first_burst();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::parse(first[0]), json({{"type", "hello"}, {"version", cv::kVersion}}));
  hub.set_machines_provider([] { return std::vector<json>{summary("a", "stopped", 1), summary("b", "running", 2)}; });
  hub.set_jobs_provider([] { return std::vector<json>{{{"id", "j-1"}, {"state", "running"}}}; });
  const auto burst = hub.first_burst();
  ASSERT_EQ(burst.size(), 4u);
  EXPECT_EQ(json::parse(burst[1])["vm"]["id"], "a");
  EXPECT_EQ(json::parse(burst[2])["vm"]["id"], "b");
  EXPECT_EQ(json::parse(burst[3])["type"], "job");
  hub.close_all(1001);
  EXPECT_EQ(capture->closed_with, 1001);
}

TEST(EngineEvents, HelloComesFirstEvenWithNoMachinesAndStopClosesWith1001) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  auto ws = engine.open_websocket("api/events");
  ASSERT_EQ(ws->refused_status, 0u) << ws->error << ws->refused_body;
  EXPECT_TRUE(ws->chosen_subprotocol.empty());
  const auto hello = ws->read_text();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(json::parse(*hello), json({{"type", "hello"}, {"version", cv::kVersion}}));
  EXPECT_FALSE(ws->read_text(300ms).has_value());  // no machines, no jobs

  auto second = engine.open_websocket("api/events");
  // Takes the hello off the stream, so that the read after the signal meets the close.
  ASSERT_TRUE(second->read_text().has_value());
  engine.signal(SIGTERM);
  EXPECT_FALSE(second->read_text().has_value());
  EXPECT_EQ(second->close_code(), 1001);
  EXPECT_EQ(engine.wait_exit(15s), 0);
}

}  // namespace
