// Machines under a real engine and real QEMU (TCG): power actions, states,
// usage, monitor, keys, problems and start refusals.

#include "vm_test_support.hpp"
#include "vm/proc_usage.hpp"
#include "vm/usernet_forwards.hpp"

#include <ctime>

namespace cvtest {
namespace {

using nlohmann::json;

// Each test writes its machine folders under its own root, then starts the engine on them and
// drives it over HTTP. The engine isn't started in a SetUp, because most of what a test prepares
// has to be on disk before that.
class MachinePower : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, also when an ASSERT ended the test early, so a QEMU
  // left behind is killed while the engine object and the root folder still exist.
  void TearDown() override { kill_qemus_under(root.path); }

  // A failed ASSERT_TRUE returns from this function only, not from the test that called it. The
  // engine's log goes into the failure message.
  void start_engine() {
    engine = std::make_unique<EngineProcess>(root);
    ASSERT_TRUE(engine->wait_ready()) << engine->log();
  }

  // The status is checked with EXPECT, so a wrong one is reported with the path and body while the
  // caller still gets the parsed reply. Tests that expect a refusal call engine->post directly
  // when they need the status and the error text together.
  json post(const std::string& path, const std::string& body, unsigned want) {
    auto r = engine->post(path, body);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return r.json();
  }

  // Declared before the engine and therefore destroyed after it: members go in reverse order, so
  // the folder outlives the process using it.
  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
};

TEST_F(MachinePower, StartPauseResumeResetShutdownStop) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e01"));
  start_engine();
  // Opened before the start request. The reply to that request already says "running", so a watch
  // opened afterwards could miss "starting".
  EventWatch events(*engine);

  EXPECT_EQ(post("api/vms/box/actions/start", "{}", 200), json({{"state", "running"}}));
  auto starting = events.wait_state("box", "starting");
  ASSERT_TRUE(starting) << events.recent();
  EXPECT_GT(starting->value("pid", 0), 0);
  auto running = events.wait_state("box", "running");
  ASSERT_TRUE(running) << events.recent();
  int pid = running->value("pid", 0);
  // The two fallbacks differ, 0 and -1, so a pid missing from both events cannot pass as the same
  // pid.
  EXPECT_EQ(pid, starting->value("pid", -1));
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(running->value("accel", ""), "tcg");
  // The fallback is the opposite of the wanted value here and in the checks around it, so a
  // missing field fails instead of looking right.
  EXPECT_EQ(running->value("accel_fell_back", true), false);
  EXPECT_EQ(running->value("console", false), true);
  EXPECT_EQ(running->value("memory_mib", 0), 64);
  EXPECT_EQ(running->value("vcpus", 0), 1);
  EXPECT_EQ((*running)["problems"], json::array());

  // Usage arrives about once a second while it runs.
  auto t0 = std::chrono::steady_clock::now();
  // The time is checked only between waits of up to 3 s each, so the loop can last just under 9 s
  // when samples stay away.
  int samples = 0;
  while (samples < 3 && std::chrono::steady_clock::now() - t0 < 6s)
    if (events.wait_vm("box", [](const json& vm) { return vm.contains("cpu_percent") && vm.contains("rss_mib"); }, 3s))
      ++samples;
  EXPECT_EQ(samples, 3) << events.recent();
  // At about one sample a second, three of them span two intervals, about 2 s. The bound of 1.5 s
  // leaves room for jitter but fails if they arrive in a burst.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);

  auto detail = engine->get("api/vms/box").json();
  EXPECT_EQ(detail["vm"]["state"], "running");
  EXPECT_EQ(detail["config"]["uuid"], "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e01");
  EXPECT_EQ(detail["vm"]["uptime_s"].is_number_integer(), true);

  // A second start is refused for the current state and changes nothing: the pause that follows
  // still finds the machine running.
  auto again = engine->post("api/vms/box/actions/start", "{}");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.json()["error"], "That isn't possible while it's running.");

  EXPECT_EQ(post("api/vms/box/actions/pause", "{}", 200)["state"], "paused");
  EXPECT_TRUE(events.wait_state("box", "paused")) << events.recent();
  EXPECT_EQ(engine->post("api/vms/box/actions/pause", "{}").status, 409u);
  EXPECT_EQ(post("api/vms/box/actions/resume", "{}", 200)["state"], "running");
  EXPECT_TRUE(events.wait_state("box", "running")) << events.recent();
  EXPECT_EQ(post("api/vms/box/actions/reset", "{}", 200)["state"], "running");
  // Shutdown only asks the guest, so the reply gives the state in between and doesn't wait for
  // QEMU to end.
  EXPECT_EQ(post("api/vms/box/actions/shutdown", "{}", 200)["state"], "shutting-down");
  EXPECT_TRUE(events.wait_state("box", "shutting-down")) << events.recent();
  // The firmware alone doesn't power off; stop forces it.
  EXPECT_EQ(post("api/vms/box/actions/stop", "{}", 200)["state"], "stopped");
  auto stopped = events.wait_state("box", "stopped");
  ASSERT_TRUE(stopped) << events.recent();
  // What belongs to the process is left out of a stopped machine altogether, not sent as 0 or an
  // empty string.
  EXPECT_FALSE(stopped->contains("pid"));
  EXPECT_FALSE(stopped->contains("accel"));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(fs::is_empty(root.run_dir() / "vms"));  // the runtime folder went with QEMU
  // The log can still be read after the stop, though the runtime folder is gone by then.
  auto log = engine->get("api/vms/box/log?tail=50").json();
  ASSERT_TRUE(log["lines"].is_array());
  EXPECT_FALSE(log["lines"].empty());
}

TEST_F(MachinePower, MonitorAndKeysWhileRunning) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e02"));
  start_engine();

  // A stopped machine gives 409, a conflict with its state. The 400 replies further down are for
  // requests that are wrong in themselves.
  auto off = engine->post("api/vms/box/monitor", R"({"command":"info status"})");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(off.json()["error"], "Start the virtual machine first.");
  post("api/vms/box/actions/start", "{}", 200);

  EXPECT_NE(post("api/vms/box/monitor", R"({"command":"info status"})", 200)["output"].get<std::string>().find("running"),
            std::string::npos);
  // The command word ends at "/", as the monitor reads it: a format belongs to an allowed "x".
  EXPECT_NE(post("api/vms/box/monitor", R"({"command":"x/4x 0"})", 200)["output"].get<std::string>().find("00000000:"),
            std::string::npos);
  // A null error leaves the wording unchecked and an empty field skips the field check, so each
  // row states only what matters for it.
  struct Refusal {
    const char* body;
    const char* error;
    const char* field;  // "" = none
  };
  // "migrate/d" shows that a format after the slash doesn't hide a refused word. The line break
  // has to be refused as such: judged by its first word, "info status\nmigrate exec:sh" would pass
  // as "info" and carry a second command along.
  Refusal refusals[] = {
      {R"({"command":"migrate exec:sh"})",
       "Corrivan doesn't pass \xE2\x80\x9Cmigrate\xE2\x80\x9D to the monitor: it could reach this computer's files or network.", ""},
      {R"({"command":"migrate/d exec:sh"})",
       "Corrivan doesn't pass \xE2\x80\x9Cmigrate\xE2\x80\x9D to the monitor: it could reach this computer's files or network.", ""},
      {R"({"command":"  "})", nullptr, "command"},
      {R"({"command":"info status\nmigrate exec:sh"})", nullptr, "command"},
      {R"({"command":5})", nullptr, "command"},
  };
  for (const auto& r : refusals) {
    auto reply = engine->post("api/vms/box/monitor", r.body);
    EXPECT_EQ(reply.status, 400u) << r.body;
    if (r.error) {
      EXPECT_EQ(reply.json()["error"], r.error);
    }
    if (*r.field) {
      EXPECT_EQ(reply.json()["field"], r.field) << r.body;
    }
  }

  // "keys" is one chord pressed together, while "text" is turned into a chord for each character.
  // Both answer with what could not be typed, here nothing.
  EXPECT_EQ(post("api/vms/box/keys", R"({"keys":["ctrl","alt","delete"]})", 200), json({{"skipped", ""}}));
  EXPECT_EQ(post("api/vms/box/keys", R"({"text":"Hi there\n"})", 200), json({{"skipped", ""}}));
  // The letters "caf" and the space are typed and the other two characters come back in UTF-8: C3
  // A9 for the accented e, then E2 82 AC for the euro sign. Characters without a key don't make
  // the request fail.
  EXPECT_EQ(post("api/vms/box/keys", R"({"text":"caf\u00e9 \u20ac"})", 200), json({{"skipped", "\xC3\xA9\xE2\x82\xAC"}}));
  // QEMU calls this key "ret", so "enter" is unknown. The message names the bad key and not the
  // valid "ctrl" before it.
  auto unknown = engine->post("api/vms/box/keys", R"({"keys":["ctrl","enter"]})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.json()["error"], "Unknown key enter.");
  EXPECT_EQ(unknown.json()["field"], "keys");
  // Exactly one of the two members has to be there: both together are refused, and so is neither.
  EXPECT_EQ(engine->post("api/vms/box/keys", R"({"keys":["a"],"text":"a"})").status, 400u);
  EXPECT_EQ(engine->post("api/vms/box/keys", "{}").status, 400u);
  // One character more than the 4096 that the paste test below sends with success.
  auto long_text = engine->post("api/vms/box/keys", json({{"text", std::string(4097, 'a')}}).dump());
  EXPECT_EQ(long_text.status, 400u);
  EXPECT_EQ(long_text.json()["field"], "text");
  // The typed text stays out of the engine's log.
  EXPECT_EQ(engine->log().find("Hi there"), std::string::npos);
}

// A QEMU that ends without a stop having been asked for leaves the machine "crashed", with a
// problem that stays until it is dismissed.
TEST_F(MachinePower, KilledQemuIsCrashedWithItsProblem) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e03"));
  start_engine();
  EventWatch events(*engine);
  post("api/vms/box/actions/start", "{}", 200);
  auto running = events.wait_state("box", "running");
  ASSERT_TRUE(running) << events.recent();
  ::kill(running->value("pid", 0), SIGKILL);
  auto crashed = events.wait_state("box", "crashed");
  ASSERT_TRUE(crashed) << events.recent();
  // The exact count also guards the index: [0] is read only when there is one problem.
  ASSERT_EQ((*crashed)["problems"].size(), 1u);
  EXPECT_EQ((*crashed)["problems"][0]["code"], "qemu-exited");
  EXPECT_EQ((*crashed)["problems"][0]["severity"], "error");
  EXPECT_EQ((*crashed)["problems"][0]["actions"], json({"dismiss"}));
  EXPECT_FALSE(crashed->contains("pid"));

  // Dismissing takes away the problem and not the state, so the machine is still "crashed" in the
  // event that follows.
  EXPECT_EQ(post("api/vms/box/problems/qemu-exited/dismiss", "{}", 200), json::object());
  auto cleared = events.wait_vm("box", [](const json& vm) { return vm["problems"].empty(); });
  ASSERT_TRUE(cleared) << events.recent();
  EXPECT_EQ(cleared->value("state", ""), "crashed");
  // A code that isn't there gets the same empty reply, so dismissing twice does no harm.
  EXPECT_EQ(post("api/vms/box/problems/no-such-code/dismiss", "{}", 200), json::object());
  // A crashed machine starts again.
  EXPECT_EQ(post("api/vms/box/actions/start", "{}", 200)["state"], "running");
}

// The engine tells its user's own pauses, including "stop" typed in the monitor, from one it had
// no part in. Only the latter raises a problem that offers a relaunch.
TEST_F(MachinePower, PausedBehindTheEnginesBackAsksThenRelaunches) {
  const fs::path side = root.path / "side-qmp.sock";
  json c = tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0c");
  // Opens a second QMP socket into the same QEMU. Through it the test can stop the guest without
  // the command passing through the engine.
  c["extra_args"] = qmp_side_channel_args(side);
  write_machine(root, "box", c);
  start_engine();
  EventWatch events(*engine);
  post("api/vms/box/actions/start", "{}", 200);
  auto running = events.wait_state("box", "running");
  ASSERT_TRUE(running) << events.recent();

  // A pause typed in the monitor is the user's own: plainly paused, nothing asked.
  EXPECT_EQ(post("api/vms/box/monitor", R"({"command":"stop"})", 200)["output"], "");
  ASSERT_TRUE(events.wait_state("box", "paused")) << events.recent();
  // QMP answers in order: once this is back, the engine has made up its mind about the pause.
  EXPECT_NE(post("api/vms/box/monitor", R"({"command":"info status"})", 200)["output"].get<std::string>().find("paused"),
            std::string::npos);
  // Read from the engine and not from the paused event, because a problem could still be added
  // after that event. The monitor round trip before this line has closed that gap.
  EXPECT_EQ(engine->get("api/vms/box").json()["vm"]["problems"], json::array());
  post("api/vms/box/monitor", R"({"command":"cont"})", 200);
  ASSERT_TRUE(events.wait_state("box", "running")) << events.recent();
  EXPECT_EQ(engine->get("api/vms/box").json()["vm"]["problems"], json::array());

  // A stop from elsewhere is a pause the engine didn't ask for.
  auto stopped = qmp_side_channel(side, "stop");
  // Both parts are needed: an empty result means the socket gave no reply, and a reply without
  // "return" means QEMU refused the command.
  ASSERT_TRUE(stopped && stopped->contains("return")) << (stopped ? stopped->dump() : "no side channel");
  // Waits for the state and the problem together. A plain wait for "paused" could end on an event
  // sent before the problem was added.
  auto asked = events.wait_vm("box", [](const json& vm) {
    return vm.value("state", "") == "paused" && !vm["problems"].empty();
  });
  ASSERT_TRUE(asked) << events.recent();
  EXPECT_EQ((*asked)["problems"][0]["code"], "guest-stopped");
  EXPECT_EQ((*asked)["problems"][0]["severity"], "warning");
  EXPECT_EQ((*asked)["problems"][0]["actions"], json({"relaunch", "dismiss"}));

  // A relaunch replaces the process: the pid is new, the old process is gone by the time the reply
  // comes, and the problem went with it.
  EXPECT_EQ(post("api/vms/box/actions/relaunch", "{}", 200)["state"], "running");
  auto again = engine->get("api/vms/box").json()["vm"];
  EXPECT_EQ(again["state"], "running");
  EXPECT_NE(again.value("pid", 0), running->value("pid", 0));
  EXPECT_FALSE(process_alive(running->value("pid", 0)));
  EXPECT_EQ(again["problems"], json::array());
}

// Typed text waits in a queue in the engine and is handed to QEMU key by key. The test shows the
// queue's limit, that other commands get in between the keys, and that the queue ends with its
// QEMU.
TEST_F(MachinePower, PastedTextIsPacedSoEverythingElseStillAnswers) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0e"));
  start_engine();
  post("api/vms/box/actions/start", "{}", 200);
  const int pid = engine->get("api/vms/box").json()["vm"].value("pid", 0);
  // Frozen, QEMU answers no key: the text stays queued in the engine.
  ::kill(pid, SIGSTOP);
  const std::string paste = json({{"text", std::string(4096, 'a')}}).dump();
  // Pastes are taken at once up to what a machine keeps queued; beyond it they are refused.
  int taken = 0;
  HttpReply refused;
  // Eight tries are only an upper bound, so the loop ends even if nothing is refused. It normally
  // stops at the first refusal, which sets refused.status to something other than 0.
  for (int i = 0; i < 8 && refused.status == 0; ++i) {
    auto r = engine->post("api/vms/box/keys", paste);
    if (r.status == 200) ++taken;
    else refused = r;
  }
  // Four pastes of 4096 make 16384 characters taken. The fifth is refused whole, not cut to fit.
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.json()["error"], "It's still typing the text sent before; send more once that's done.");
  // Typing goes one key at a time, so a monitor command waits for one key, not for the text.
  HttpReply monitor;
  // Sent from a thread on its own connection, because QEMU is frozen and can't answer until this
  // thread sends SIGCONT. The reply is read only after the join.
  std::thread asking([&] {
    HttpConnection conn(engine->port(), engine->token());
    monitor = conn.send("POST", "api/vms/box/monitor", R"({"command":"info status"})");
  });
  ::kill(pid, SIGCONT);
  asking.join();
  EXPECT_EQ(monitor.status, 200u) << monitor.body;
  // One more paste still doesn't fit, so less than one paste, 4096 characters, had been typed when
  // the monitor answered.
  EXPECT_EQ(engine->post("api/vms/box/keys", paste).status, 409u) << "the monitor waited for the whole text";
  // Pause and resume go through the same QEMU while text is still waiting, and they get their turn
  // as well.
  EXPECT_EQ(post("api/vms/box/actions/pause", "{}", 200)["state"], "paused");
  EXPECT_EQ(post("api/vms/box/actions/resume", "{}", 200)["state"], "running");
  // What was still queued goes with the QEMU it was meant for.
  ::kill(pid, SIGSTOP);
  ::kill(pid, SIGKILL);
  // SIGKILL ends a stopped process too, and being frozen it took no more keys before that. This
  // test has no event watch, so the state is polled.
  ASSERT_TRUE(poll_state(*engine, "box", "crashed"));
  EXPECT_EQ(post("api/vms/box/actions/start", "{}", 200)["state"], "running");
  // A full paste is taken at once by the new QEMU. Had the old text been kept, this would be
  // refused with 409 like the one above.
  EXPECT_EQ(post("api/vms/box/keys", paste, 200), json({{"skipped", ""}}));
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and here
// nothing does. A log path that is one must give an empty list and not hold up an engine thread.
TEST_F(MachinePower, LogsThatAreFifosReadEmptyWithoutBlocking) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0f"));
  const fs::path logs = root.data_home() / "corrivan" / "vms" / "box" / "logs";
  fs::create_directories(logs);
  // Made before the engine starts, under the names of the two logs the requests below read.
  for (const char* name : {"qemu.log", "serial.log"}) ASSERT_EQ(::mkfifo((logs / name).c_str(), 0600), 0);
  start_engine();
  HttpConnection conn(engine->port(), engine->token());
  // Limits the wait, so a read that blocks in the engine shows up as a failed check instead of
  // hanging the test.
  conn.set_deadline(10s);
  // More reads than the engine has threads for blocking work.
  for (int i = 0; i < 6; ++i) {
    // Six rounds of two paths make twelve reads. Were each to hold a thread, the later ones would
    // get no answer.
    for (const char* path : {"api/vms/box/log", "api/vms/box/serial"}) {
      auto r = conn.send("GET", path);
      EXPECT_EQ(r.status, 200u) << path << " " << r.error;
      EXPECT_EQ(r.json()["lines"], json::array()) << path;
    }
  }
  // A request that has nothing to do with the logs is still served after all those reads.
  EXPECT_EQ(conn.send("GET", "api/host").status, 200u);
  // Let go of any reader that did block, so the engine can end.
  for (const char* name : {"qemu.log", "serial.log"}) {
    // Opening for writing wakes a reader that is blocked in its own open, and the close then gives
    // it end of file. With O_NONBLOCK the open fails when there is no reader, which ends the loop.
    // The repeats are for readers that come one after another.
    for (int i = 0; i < 8; ++i) {
      int fd = ::open((logs / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) break;
      ::close(fd);
    }
  }
}

// SIGSTOP leaves the process alive but silent, which must show as "stuck" and not as "crashed".
// Once it answers, the machine is running again without anyone's help.
TEST_F(MachinePower, FrozenQemuIsStuckUntilItAnswersAgain) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0d"));
  start_engine();
  EventWatch events(*engine);
  post("api/vms/box/actions/start", "{}", 200);
  auto running = events.wait_state("box", "running");
  ASSERT_TRUE(running) << events.recent();
  int pid = running->value("pid", 0);
  ::kill(pid, SIGSTOP);
  // The longer limit is there because silence has to last a while before it counts as stuck. QEMU
  // is let go before the result is checked, so a failed check doesn't leave it frozen.
  auto stuck = events.wait_state("box", "stuck", 30s);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(stuck) << events.recent();
  ASSERT_EQ((*stuck)["problems"].size(), 1u);
  EXPECT_EQ((*stuck)["problems"][0]["code"], "qmp-unreachable");
  // There is no "dismiss" here, unlike for a guest that was stopped: the problem goes away by
  // itself when QEMU answers.
  EXPECT_EQ((*stuck)["problems"][0]["actions"], json({"relaunch"}));
  auto back = events.wait_state("box", "running", 15s);
  ASSERT_TRUE(back) << events.recent();
  EXPECT_EQ((*back)["problems"], json::array());
  // The same pid shows that the machine recovered and was not started anew.
  EXPECT_EQ(back->value("pid", 0), pid);
}

// A pause or reset that meets a stop (QEMU frozen, so the monitor answers neither
// before QEMU is gone) is refused for the state the machine is in, not blamed on QEMU.
TEST_F(MachinePower, PauseOrResetRacingAStopIsRefusedForTheState) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e1d"));
  start_engine();
  EventWatch events(*engine);
  // Both actions use the same machine, one after the other, so each round has to end with it
  // stopped before the next start.
  for (const std::string action : {"pause", "reset"}) {
    SCOPED_TRACE(action);
    post("api/vms/box/actions/start", "{}", 200);
    auto running = events.wait_state("box", "running");
    ASSERT_TRUE(running) << events.recent();
    ::kill(running->value("pid", 0), SIGSTOP);
    HttpReply raced;
    // The racing request needs its own thread and connection, since it may wait until the stop has
    // ended QEMU.
    std::thread other([&] {
      HttpConnection second(engine->port(), engine->token());
      raced = second.send("POST", "api/vms/box/actions/" + action, std::string("{}"));
    });
    // The stop has to succeed although the frozen QEMU can't answer a request to quit.
    post("api/vms/box/actions/stop", "{}", 200);
    other.join();
    EXPECT_EQ(raced.status, 409u) << raced.body;
    // Only the beginning is compared. Which state is named depends on how the two requests meet:
    // the action may already be waiting on the monitor when the stop comes, or arrive during or
    // after it.
    EXPECT_TRUE(raced.json().value("error", "").starts_with("That isn't possible while it's ")) << raced.body;
    ASSERT_TRUE(poll_state(*engine, "box", "stopped"));
  }
}

// A second card is a network of its own: the guest is 10.0.2.15 on the first and
// 10.0.3.15 on the second, and each forward reaches the guest on its own card.
TEST_F(MachinePower, ForwardsReportTheirBoundPortsEachOnItsOwnCard) {
  json c = tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e04");
  // Host port 0 lets the system pick a free port, so the test can't collide with one in use. The
  // real number then has to be learned from QEMU.
  c["nics"] = json::parse(R"([
      {"model":"e1000","forwards":[{"label":"SSH","proto":"tcp","host_addr":"127.0.0.1","host_port":0,"guest_port":22}]},
      {"model":"e1000","forwards":[{"label":"Web","proto":"tcp","host_addr":"127.0.0.1","host_port":0,"guest_port":80}]}])");
  write_machine(root, "box", c);
  start_engine();
  post("api/vms/box/actions/start", "{}", 200);
  auto vm = engine->get("api/vms/box").json()["vm"];
  ASSERT_EQ(vm["forwards"].size(), 2u) << vm.dump();

  // QEMU was given one subnet per card, each card's forward on its own network.
  std::string cmdline = cvd::read_cmdline(vm.value("pid", 0)).value_or("");
  // The arguments are separated by NUL bytes. For "a\0b\0" the loop takes "a" up to 1, goes on at
  // 2, takes "b" up to 3 and stops at 4, the size, so the final NUL adds no empty argument.
  // Without a final NUL, substr takes the rest.
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  std::vector<std::string> netdevs;
  // Stops one short of the end, so a "-netdev" in last place is never read past the list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-netdev") netdevs.push_back(args[i + 1]);
  // Nothing stands between "-" and ":22", so no guest address is given and QEMU uses its default,
  // the .15 address of that card's network. This is what sends the second forward to 10.0.3.15.
  EXPECT_EQ(netdevs, (std::vector<std::string>{"user,id=net0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:0-:22",
                                               "user,id=net1,net=10.0.3.0/24,hostfwd=tcp:127.0.0.1:0-:80"}));

  // QEMU's own list: the forward on the first card goes to the guest's port 22
  // at its address on the first network; the engine reports the port bound for it.
  const std::string usernet = post("api/vms/box/monitor", R"({"command":"info usernet"})", 200).value("output", "");
  // The list is parsed with the engine's own parser, while the guest addresses are looked up in
  // the raw text below.
  const auto bound = cvd::parse_usernet(usernet);
  ASSERT_EQ(bound.size(), 2u) << usernet;
  // The comparisons below pair the two lists by position, so the first entry has to belong to the
  // first card.
  EXPECT_EQ(bound[0].netdev, "net0");
  EXPECT_EQ(bound[0].guest_port, 22);
  EXPECT_NE(usernet.find("10.0.2.15    22"), std::string::npos) << usernet;
  EXPECT_NE(usernet.find("10.0.3.15    80"), std::string::npos) << usernet;
  const auto& ssh = vm["forwards"][0];
  EXPECT_EQ(ssh["label"], "SSH");
  EXPECT_EQ(ssh["guest_port"], 22);
  EXPECT_EQ(ssh.value("host_port", 0), bound[0].host_port);
  EXPECT_EQ(vm["forwards"][1].value("host_port", 0), bound[1].host_port);
  const int port = ssh.value("host_port", 0);
  // The config said 0, so anything above it is the port that was really bound.
  ASSERT_GT(port, 0);
  // QEMU listens there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // QEMU itself takes the connection on the host side, so this works although the tiny guest has
  // nothing listening on port 22.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Every refusal here comes before a QEMU runs, so the machine stays "stopped". Some also leave a
// problem on the machine for its user to see, others only answer the request.
TEST_F(MachinePower, StartRefusalsLeaveItStopped) {
  // A port already taken on the host.
  boost::asio::io_context io;
  // Port 0 makes the system choose a free port. The acceptor lives until the end of the test, so
  // the port stays taken for every request.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = taken.local_endpoint().port();
  json busy = tiny_machine("Busy", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e05");
  busy["nics"] = json::array({{{"forwards", json::array({{{"host_port", port}, {"guest_port", 80}}})}}});
  write_machine(root, "busy", busy);
  // An address this computer doesn't have (a documentation network).
  json away = tiny_machine("Away", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e08");
  away["nics"] = json::array(
      {{{"forwards", json::array({{{"host_addr", "192.0.2.1"}, {"host_port", 2222}, {"guest_port", 22}}})}}});
  write_machine(root, "away", away);
  json gone = tiny_machine("Gone", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e06");
  gone["disks"] = json::array({{{"file", "/nonexistent/disk.qcow2"}, {"format", "qcow2"}}});
  write_machine(root, "gone", gone);
  write_machine(root, "Bad Id", tiny_machine("Skipped", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e07"));
  json no_uuid = tiny_machine("Hand made", "");
  // The member is removed and not just left empty, as in a config written by hand.
  no_uuid.erase("uuid");
  write_machine(root, "hand", no_uuid);
  start_engine();

  struct Case {
    const char* path;
    unsigned status;
    std::string error;
    const char* problem;  // "" = none
  };
  Case cases[] = {
      {"api/vms/busy/actions/start", 409, "Port " + std::to_string(port) + " on 127.0.0.1 is already in use.", "port-in-use"},
      {"api/vms/away/actions/start", 409, "192.0.2.1 isn't an address of this computer, so port 2222 can't listen on it.",
       ""},
      {"api/vms/gone/actions/start", 409, "Disk 1's file /nonexistent/disk.qcow2 is missing.", "missing-file"},
      {"api/vms/gone/actions/fly", 404, "There's no action fly.", ""},
      {"api/vms/nobody/actions/start", 404, "There's no virtual machine nobody.", ""},
      {"api/vms/busy/actions/pause", 409, "That isn't possible while it's stopped.", ""},
  };
  // These requests run in order against one engine. The last one shows that the refused start left
  // "busy" stopped.
  for (const auto& c : cases) {
    auto r = engine->post(c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json()["error"], c.error) << c.path;
    if (!*c.problem) continue;
    // "api/vms/" is 8 characters long. In "api/vms/busy/actions/start" the text "/actions" begins
    // at 12, so 12 - 8 = 4 characters give "busy".
    std::string id = std::string(c.path).substr(8, std::string(c.path).find("/actions") - 8);
    auto vm = engine->get("api/vms/" + id).json()["vm"];
    EXPECT_EQ(vm["state"], "stopped");
    ASSERT_EQ(vm["problems"].size(), 1u) << vm.dump();
    EXPECT_EQ(vm["problems"][0]["code"], c.problem);
  }
  auto list = engine->get("api/vms").json();
  ASSERT_EQ(list.size(), 4u);  // "Bad Id" is no machine id
  // The list is sorted by id and not by the order in which the folders were written, which was
  // busy, away, gone, hand.
  EXPECT_EQ(list[0]["id"], "away");
  EXPECT_EQ(list[1]["id"], "busy");
  EXPECT_EQ(list[2]["id"], "gone");
  EXPECT_EQ(list[3]["id"], "hand");
  // A machine without a uuid gets one, stored in its config.json.
  std::string uuid = engine->get("api/vms/hand").json()["config"].value("uuid", "");
  // The usual text form of a uuid: 32 hex digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u);
  // Read from the file and not from the engine, to show that the uuid was saved and would be the
  // same after a restart. The name has to survive that rewrite.
  auto stored = json::parse(read_text_file(root.data_home() / "corrivan" / "vms" / "hand" / "config.json"));
  EXPECT_EQ(stored.value("uuid", ""), uuid);
  EXPECT_EQ(stored.value("name", ""), "Hand made");
  EXPECT_EQ(engine->get("api/vms/nobody").status, 404u);
  // No refused start left a process behind.
  EXPECT_TRUE(qemu_pids_under(root.path).empty());
}

// The list is kept between requests and given without asking each machine while
// nothing changed: every change must still show in the very next list.
TEST_F(MachinePower, TheListOfMachinesShowsEachChangeAtOnce) {
  write_machine(root, "alpha", tiny_machine("Alpha", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e11"));
  write_machine(root, "beta", tiny_machine("Beta", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e12"));
  start_engine();
  using Listed = std::map<std::string, std::string>;  // name → state, as the list has them
  // Keyed by name, so the order of the list doesn't matter here. The names have to differ, or two
  // machines would fold into one entry.
  auto listed = [&] {
    Listed out;
    for (const auto& vm : engine->get("api/vms").json()) out[vm.value("name", "")] = vm.value("state", "");
    return out;
  };
  ASSERT_EQ(listed(), (Listed{{"Alpha", "stopped"}, {"Beta", "stopped"}}));
  // Nothing changed since the first request, so this answer can come from the kept list and must
  // be equal to it.
  ASSERT_EQ(listed(), (Listed{{"Alpha", "stopped"}, {"Beta", "stopped"}})) << "the kept list";
  std::string gamma;
  struct Step {
    const char* what;
    std::function<void()> change;
    Listed want;
  };
  // The steps build on each other and have to run in this order. Each "want" is the complete list
  // after its step, so a change that disturbs another machine is caught as well.
  const Step steps[] = {
      {"a rename",
       [&] {
         // The whole config is read, changed in one member and sent back. The rename leaves the id
         // alone: the deletion further down still says "alpha".
         json c = engine->get("api/vms/alpha").json()["config"];
         c["name"] = "Alpha renamed";
         EXPECT_EQ(engine->put("api/vms/alpha/config", c.dump()).json().value("ok", false), true);
       },
       {{"Alpha renamed", "stopped"}, {"Beta", "stopped"}}},
      {"a start", [&] { post("api/vms/beta/actions/start", "{}", 200); },
       {{"Alpha renamed", "stopped"}, {"Beta", "running"}}},
      {"a pause while the list ages with a live machine", [&] { post("api/vms/beta/actions/pause", "{}", 200); },
       {{"Alpha renamed", "stopped"}, {"Beta", "paused"}}},
      {"a stop", [&] { post("api/vms/beta/actions/stop", "{}", 200); },
       {{"Alpha renamed", "stopped"}, {"Beta", "stopped"}}},
      {"an import",
       [&] { gamma = post("api/vms/import-config", json{{"config", tiny_machine("Gamma", "")}}.dump(), 200).value("id", ""); },
       {{"Alpha renamed", "stopped"}, {"Beta", "stopped"}, {"Gamma", "stopped"}}},
      {"a deletion", [&] { EXPECT_EQ(engine->del("api/vms/alpha?files=delete").status, 200u); },
       {{"Beta", "stopped"}, {"Gamma", "stopped"}}},
  };
  for (const auto& step : steps) {
    step.change();
    // The first look must show the change and not an older kept list. The second must give the
    // same when nothing happened in between.
    EXPECT_EQ(listed(), step.want) << "after " << step.what;
    EXPECT_EQ(listed(), step.want) << "asked again after " << step.what;
  }
  // Set by the import step from its reply, which shows that the engine gave the new machine an id.
  EXPECT_FALSE(gamma.empty());
  EXPECT_TRUE(qemu_pids_under(root.path).empty());
}

// With files=keep the machine's folder is renamed and stays, with files=delete it is removed.
// Either way a disk file outside the folder is left alone.
TEST_F(MachinePower, DeleteKeepsOrRemovesTheFolderButNothingOutside) {
  fs::path outside = root.path / "outside.img";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // engine looks at it.
  std::ofstream(outside) << "guest data";
  write_machine(root, "kept", tiny_machine("Kept", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e09"));
  json gone = tiny_machine("Gone", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0a");
  // The machine uses a disk outside its own folder. Together with the link below there are two
  // ways by which a deletion could reach that file.
  gone["disks"] = json::array({{{"file", outside.string()}, {"format", "raw"}}});
  write_machine(root, "gone", gone);
  fs::path vms = root.data_home() / "corrivan" / "vms";
  // Removing the folder has to remove the link itself and not follow it to the file.
  fs::create_symlink(outside, vms / "gone" / "link-to-disk.img");
  write_machine(root, "live", tiny_machine("Live", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e0b"));
  start_engine();
  post("api/vms/live/actions/start", "{}", 200);

  struct Case {
    const char* path;
    unsigned status;
    const char* error;
  };
  // "fil%65s" is "files" once decoded, as %65 is the letter e. Repeated members therefore have to
  // be looked for after decoding, or this pair would pass as two different names.
  Case refusals[] = {
      {"api/vms/kept", 400, "Say files=keep or files=delete."},
      {"api/vms/kept?files=maybe", 400, "Say files=keep or files=delete."},
      // Which of two would count is a guess: neither does.
      {"api/vms/gone?files=keep&files=delete", 400, "That address gives a query member more than once."},
      {"api/vms/gone?files=delete&fil%65s=delete", 400, "That address gives a query member more than once."},
      {"api/vms/live?files=delete", 409, "Stop the virtual machine first."},
      {"api/vms/nobody?files=delete", 404, "There's no virtual machine nobody."},
  };
  for (const auto& c : refusals) {
    auto r = engine->del(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json()["error"], c.error) << c.path;
  }
  // The refused requests left the folders in place, both of the running machine and of the one
  // with the repeated member.
  EXPECT_TRUE(fs::exists(vms / "live"));
  EXPECT_TRUE(fs::exists(vms / "gone" / "config.json"));

  auto events = engine->open_websocket("api/events");
  // The stream follows changes once its first message came: wait for it, so the
  // removals below cannot happen before the stream is listening.
  bool greeted = false;
  while (!greeted) {
    // Each read has its own limit of 10 s. A stream that stays silent ends the test here.
    auto text = events->read_text(10s);
    ASSERT_TRUE(text) << "no first message on the event stream";
    greeted = json::parse(*text, nullptr, false).value("type", "") == "hello";
  }
  // Folders of earlier deletions of the same id in the coming minutes: the
  // kept folder must not land on (or fail on) one of them.
  const std::time_t now = std::time(nullptr);
  // The range takes in now - 1 up to now + 599, which makes 601 folders. A name made from the
  // current second alone is thus already taken, even if the clock moves on during the test.
  for (std::time_t t = now - 1; t < now + 600; ++t) fs::create_directory(vms / ("kept.removed-" + std::to_string(t)));
  const json kept_reply = engine->del("api/vms/kept?files=keep").json();
  EXPECT_EQ(kept_reply.value("deleted", ""), "kept");
  // The test can't foretell the name, since the plain ones are taken, so it goes by what the reply
  // says.
  const fs::path kept_in = kept_reply.value("kept_in", "");
  EXPECT_EQ(kept_in.parent_path(), vms);
  // Searching backwards from position 0 can only match at the very start, which makes this a test
  // for the prefix.
  EXPECT_EQ(kept_in.filename().string().rfind("kept.removed-", 0), 0u) << kept_in;
  EXPECT_TRUE(fs::exists(kept_in / "config.json")) << "the reply names the folder the files are in";
  // The whole reply is compared, so it must not have a "kept_in" when nothing was kept.
  EXPECT_EQ(engine->del("api/vms/gone?files=delete").json(), json({{"deleted", "gone"}}));
  EXPECT_FALSE(fs::exists(vms / "kept"));
  EXPECT_FALSE(fs::exists(vms / "gone"));
  // The file outlived the deletion of a machine that both used it as a disk and had a link to it.
  EXPECT_EQ(read_text_file(outside), "guest data");
  auto list = engine->get("api/vms").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "live");
  EXPECT_EQ(engine->get("api/vms/gone").status, 404u);
  std::set<std::string> removed;
  // The running machine sends events too, so anything but a removal is passed over. The set lets
  // the two removals come in either order, and a silent stream ends the loop so that the
  // comparison below shows which one is missing.
  while (removed.size() < 2) {
    auto text = events->read_text(10s);
    if (!text) break;
    auto msg = json::parse(*text, nullptr, false);
    if (msg.value("type", "") == "vm-removed") removed.insert(msg.value("id", ""));
  }
  EXPECT_EQ(removed, (std::set<std::string>{"kept", "gone"}));
}

// A small kernel made for the test writes known text to the serial port. What the engine gives
// back has to be plain lines, without control codes or text that was overwritten.
TEST_F(MachinePower, SerialOutputReachesTheLogCleaned) {
  fs::path kernel = root.path / "serial-kernel.bin";
  // Written in binary, since the file is machine code with the text built in. The text holds a
  // progress line redrawn after a carriage return, colour codes and CR LF line ends.
  std::ofstream(kernel, std::ios::binary) << serial_kernel("boot 10%\rboot done \x1b[32mok\x1b[0m\r\nsecond line\r\n");
  json c = tiny_machine("Serial", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e08");
  // QEMU boots the file directly, so no disk or boot loader is needed.
  c["extra_args"] = {"-kernel", kernel.string()};
  write_machine(root, "serial", c);
  start_engine();
  EXPECT_EQ(engine->get("api/vms/serial/serial").json()["lines"], json::array());  // no log yet
  post("api/vms/serial/actions/start", "{}", 200);
  json lines;
  auto end = std::chrono::steady_clock::now() + 15s;
  // The log fills while the guest runs, so it is asked again every 50 ms. After 15 s the loop
  // gives up and the comparison below shows what had arrived.
  while (std::chrono::steady_clock::now() < end) {
    lines = engine->get("api/vms/serial/serial?tail=10").json()["lines"];
    if (lines.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  // The carriage return puts "boot done" over "boot 10%", the two colour codes around "ok" are
  // dropped, and the CR before each line feed is gone: "boot done ok", then "second line".
  EXPECT_EQ(lines, json({"boot done ok", "second line"}));
  // The count is taken from the end of the log, so 1 gives the newest line.
  EXPECT_EQ(engine->get("api/vms/serial/serial?tail=1").json()["lines"], json({"second line"}));
  // Counts of 0 and 5001 are refused with 400 and not quietly changed to a nearby value that would
  // do.
  EXPECT_EQ(engine->get("api/vms/serial/serial?tail=0").status, 400u);
  EXPECT_EQ(engine->get("api/vms/serial/serial?tail=5001").status, 400u);
  EXPECT_EQ(engine->get("api/vms/nobody/serial").status, 404u);
}

}  // namespace
}  // namespace cvtest
