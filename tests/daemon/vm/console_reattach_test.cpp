// The console stream and re-attach across engine restarts, with real QEMU (TCG).

#include "vm_test_support.hpp"

#include <latch>

#include "vm/runtime_dir.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// Each test starts its own engines over the one root, often several in turn, so the engine is a
// local there and not a member. QEMUs outlive engines here on purpose, so TearDown kills what is
// left without counting it as a failure.
class ConsoleAndReattach : public ::testing::Test {
 protected:
  void TearDown() override { kill_qemus_under(root.path); }

  std::unique_ptr<EngineProcess> start_engine() {
    auto e = std::make_unique<EngineProcess>(root);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(e->wait_ready()) << e->log();
    return e;
  }

  // Starts the machines under an engine that then stops, leaving their QEMUs running;
  // their pids, in the same order.
  std::vector<int> run_and_leave(const std::vector<std::string>& ids) {
    std::vector<int> pids;
    auto engine = start_engine();
    for (const auto& id : ids) {
      EXPECT_EQ(engine->post("api/vms/" + id + "/actions/start", "{}").json()["state"], "running") << id;
      // A reply without a pid gives 0 here. Callers check HasFailure() before they use the pids.
      pids.push_back(engine->get("api/vms/" + id).json()["vm"].value("pid", 0));
    }
    // A clean exit with code 0 is part of the setup: these tests are about an engine that was told
    // to stop, not one that crashed.
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait_exit(30s), std::optional<int>(0));
    return pids;
  }

  EngineRoot root;
};

// A SetPixelFormat (32 bpp) and a full-screen update request: the firmware screen
// comes back raw, well over 64 KiB in all.
std::string full_update_request() {
  // The lengths are given because the messages hold zero bytes, at which a plain C string would
  // end.
  std::string m("\x00\x00\x00\x00", 4);
  m += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
  m += std::string("\x03\x00\x00\x00\x00\x00\x02\xd0\x01\x90", 10);  // 720 x 400, not incremental
  return m;
}

// Goes through the refusals first, then follows two viewers from handshake to close. Only the
// first asks for pixels; the second shows that they share the console.
TEST_F(ConsoleAndReattach, TwoViewersSeeTheFirmwareScreen) {
  write_machine(root, "box", tiny_machine("Box", "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e01"));
  json headless = tiny_machine("Headless", "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e02");
  headless["display"]["vnc"] = false;
  write_machine(root, "headless", headless);
  auto engine = start_engine();

  // Box exists but hasn't been started, so this is a 409, while an id that no machine has gives a
  // 404.
  ConsoleClient stopped;
  EXPECT_FALSE(stopped.connect(engine->port(), engine->token(), "api/vms/box/vnc"));
  EXPECT_EQ(stopped.refused_status, 409u);
  EXPECT_EQ(json::parse(stopped.refused_body, nullptr, false)["error"], "The virtual machine isn't running.");
  ConsoleClient unknown;
  EXPECT_FALSE(unknown.connect(engine->port(), engine->token(), "api/vms/nobody/vnc"));
  EXPECT_EQ(unknown.refused_status, 404u);

  ASSERT_EQ(engine->post("api/vms/box/actions/start", "{}").json()["state"], "running");
  ASSERT_EQ(engine->post("api/vms/headless/actions/start", "{}").json()["state"], "running");
  ConsoleClient off;
  EXPECT_FALSE(off.connect(engine->port(), engine->token(), "api/vms/headless/vnc"));
  EXPECT_EQ(off.refused_status, 409u);
  EXPECT_EQ(json::parse(off.refused_body, nullptr, false)["error"],
            "This virtual machine has no console; turn on Console in its hardware.");
  // Box is running with its console on, so the missing subprotocol is what is left to refuse.
  auto no_proto = engine->open_websocket("api/vms/box/vnc");
  EXPECT_EQ(no_proto->refused_status, 400u);

  // The firmware starts in a graphics mode and turns to its 720x400 text screen a
  // moment later (longer on a loaded machine): the viewers come once it has.
  ASSERT_TRUE(wait_until(
      [&] {
        // A new client for each try, since the size is read from the handshake. A handshake that
        // fails gives an empty optional, which compares unequal to the pair, and the wait goes on.
        ConsoleClient probe;
        return probe.connect(engine->port(), engine->token(), "api/vms/box/vnc") &&
               probe.handshake() == std::make_pair(720, 400);
      },
      120s));
  ConsoleClient a, b;
  ASSERT_TRUE(a.connect(engine->port(), engine->token(), "api/vms/box/vnc")) << a.refused_body << a.error;
  ASSERT_TRUE(b.connect(engine->port(), engine->token(), "api/vms/box/vnc")) << b.refused_body << b.error;
  EXPECT_EQ(a.chosen_subprotocol, "binary");
  std::string version;
  auto size_a = a.handshake(&version);
  auto size_b = b.handshake();
  EXPECT_EQ(version, "RFB 003.008\n");
  ASSERT_TRUE(size_a);
  ASSERT_TRUE(size_b);
  EXPECT_EQ(*size_a, std::make_pair(720, 400));
  EXPECT_EQ(*size_b, std::make_pair(720, 400));

  // A whole raw screen streams through in messages of at most 64 KiB.
  a.write_binary(full_update_request());
  auto header = a.read(4);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)[0], '\0');  // FramebufferUpdate
  // The rectangle count is big-endian in bytes 2 and 3. The casts matter: where char is signed, a
  // byte of 0x80 or more would turn negative and spoil the sum.
  std::size_t rects = (static_cast<unsigned char>((*header)[2]) << 8) | static_cast<unsigned char>((*header)[3]);
  std::size_t pixels = 0;
  for (std::size_t i = 0; i < rects; ++i) {
    // Each rectangle starts with 12 bytes: x, y, width and height in two bytes each, then four for
    // the encoding. Width is thus at 4 and height at 6; bytes 02 d0 give 2 * 256 + 208 = 720.
    auto r = a.read(12);
    ASSERT_TRUE(r);
    auto u16 = [&](int k) { return (static_cast<unsigned char>((*r)[k]) << 8) | static_cast<unsigned char>((*r)[k + 1]); };
    ASSERT_EQ(std::string(r->substr(8, 4)), std::string(4, '\0')) << "raw encoding";
    std::size_t n = static_cast<std::size_t>(u16(4)) * u16(6);
    // The pixels have to be read in full, at 4 bytes each, or the next 12 bytes read wouldn't be a
    // rectangle header.
    ASSERT_TRUE(a.read(n * 4));
    pixels += n;
  }
  EXPECT_EQ(pixels, 720u * 400u);
  EXPECT_GT(a.max_message, 0u);
  // The screen is 720 * 400 * 4 = 1,152,000 bytes, so with this limit it takes at least 18
  // messages.
  EXPECT_LE(a.max_message, 64u * 1024u);

  // Stopping the machine ends both viewers.
  ASSERT_EQ(engine->post("api/vms/box/actions/stop", "{}").json()["state"], "stopped");
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(a.wait_closed(), 1000);
  EXPECT_EQ(b.wait_closed(), 1000);
}

// One machine survives between two engines and one is killed there; the second engine has to tell
// them apart and take back the living one under its old pid.
TEST_F(ConsoleAndReattach, MachinesOutliveTheEngineAndAreTakenBack) {
  write_machine(root, "keep", tiny_machine("Keep", "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e03"));
  write_machine(root, "lost", tiny_machine("Lost", "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e04"));
  const auto pids = run_and_leave({"keep", "lost"});
  // Stops before the kill below when the setup failed: a pid of 0 would send the signal to the
  // test's own process group.
  ASSERT_FALSE(HasFailure());
  const int keep_pid = pids[0], lost_pid = pids[1];
  ASSERT_TRUE(process_alive(keep_pid));
  ASSERT_TRUE(process_alive(lost_pid));
  // One of them dies while no engine runs.
  ::kill(lost_pid, SIGKILL);
  // SIGKILL takes effect a moment later, and the next engine has to find the process already gone.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (process_alive(lost_pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);

  auto engine = start_engine();
  json keep;
  end = std::chrono::steady_clock::now() + 10s;
  // An engine that is ready may still be re-attaching, so the state is polled. The last reply is
  // kept for the checks after the loop.
  while (std::chrono::steady_clock::now() < end) {
    keep = engine->get("api/vms/keep").json()["vm"];
    if (keep.value("state", "") == "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(keep.value("state", ""), "running") << keep.dump();
  EXPECT_EQ(keep.value("pid", 0), keep_pid);
  EXPECT_EQ(keep.value("accel", ""), "tcg");
  // The default of -1 makes a missing uptime fail, while 0 is fine.
  EXPECT_GE(keep.value("uptime_s", -1), 0);

  // Read once without polling: by the time keep is running, lost has to be settled as well.
  auto lost = engine->get("api/vms/lost").json()["vm"];
  EXPECT_EQ(lost.value("state", ""), "crashed");
  ASSERT_EQ(lost["problems"].size(), 1u) << lost.dump();
  EXPECT_EQ(lost["problems"][0]["message"], "QEMU ended while Corrivan's engine was away.");

  // The taken-back machine has its console, and stops.
  ConsoleClient viewer;
  ASSERT_TRUE(viewer.connect(engine->port(), engine->token(), "api/vms/keep/vnc"))
      << viewer.refused_body << viewer.error;
  auto size = viewer.handshake();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 720);
  EXPECT_EQ(engine->post("api/vms/keep/actions/stop", "{}").json()["state"], "stopped");
  // No wait here, so the stop may only answer once the process is gone.
  EXPECT_FALSE(process_alive(keep_pid));
}

// The fixed part ends in 9 of the last group's 12 digits, so n has to fill exactly three: 1 gives
// 001 and 149 gives 149. Keep n between 0 and 999.
std::string numbered_uuid(int n) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%03d", n);
  return std::string("7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3") + tail;
}

fs::path machine_dir(const EngineRoot& root, const std::string& id) { return root.data_home() / "corrivan" / "vms" / id; }
// Uses the engine's own hash function, so the test looks in the same folder as the engine.
fs::path runtime_dir(const EngineRoot& root, const std::string& id) {
  return root.run_dir() / "vms" / cvd::runtime_hash(id);
}

// Hands a library of 50 stopped machines, m00 to m49, from one engine to another that is already
// waiting, with a time limit on each side.
TEST_F(ConsoleAndReattach, LargeLibraryStopsAtOnceAndTheNextEngineTakesOver) {
  for (int i = 0; i < 50; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    write_machine(root, id, tiny_machine(std::string("Machine ") + id, numbered_uuid(100 + i)));
  }
  auto first = start_engine();
  ASSERT_EQ(first->get("api/vms").json().size(), 50u);
  first->http().close();  // the application has gone: no connection keeps the engine's io threads busy
  // As the application restarts its engine: the next one is already waiting for the lock.
  EngineProcess second(root);
  // Once the second process has the lock file open it is at the lock, so the signal that follows
  // tests a real handover and not a plain start.
  ASSERT_TRUE(wait_until([&] { return holds_open(second.pid(), root.run_dir() / "engine.lock"); }, 20s));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(10s), std::optional<int>(0)) << "50 machines took too long to let go";
  // It can only get ready after the first engine has let go of the lock.
  ASSERT_TRUE(second.wait_ready(20s)) << second.log();
  EXPECT_EQ(second.get("api/vms").json().size(), 50u);
}

// Damages what the engine left on disk for two running machines, a config in one case and a pid
// file in the other. Both must be taken back under their old pids, and the broken config must stay
// untouched until it is repaired.
TEST_F(ConsoleAndReattach, QemuIsNeverOrphanedByAnUnreadableConfigOrAMissingPidFile) {
  write_machine(root, "torn", tiny_machine("Torn", numbered_uuid(1)));
  write_machine(root, "nopid", tiny_machine("No pid", numbered_uuid(2)));
  const fs::path torn_config = machine_dir(root, "torn") / "config.json";
  // Kept from before the damage, to put back for the third engine.
  const std::string good = read_text_file(torn_config);
  const auto pids = run_and_leave({"torn", "nopid"});
  ASSERT_FALSE(HasFailure());
  const int torn_pid = pids[0], nopid_pid = pids[1];
  std::ofstream(torn_config) << R"({"name": "Torn", "memory_mib": )";  // cut short by a full disk, say
  // As when the engine died between spawning QEMU and its pid file.
  ASSERT_TRUE(fs::remove(runtime_dir(root, "nopid") / "qemu.pid"));
  {
    auto engine = start_engine();
    auto nopid = poll_state(*engine, "nopid", "running");
    ASSERT_TRUE(nopid) << "found among the processes by its uuid and runtime folder";
    // The same pid as before shows that the running QEMU was adopted and no second one started.
    EXPECT_EQ(nopid->value("pid", 0), nopid_pid);
    json torn;
    ASSERT_TRUE(poll_vm(*engine, "torn", [](const json& vm) { return vm.value("state", "") == "running"; }, 20s, &torn))
        << torn.dump();
    EXPECT_EQ(torn.value("pid", 0), torn_pid);
    ASSERT_EQ(torn["problems"].size(), 1u) << torn.dump();
    EXPECT_EQ(torn["problems"][0]["code"], "config-unreadable");
    EXPECT_TRUE(fs::exists(runtime_dir(root, "torn") / "qmp.sock"));
    // Nothing that changes the configuration may write a fresh file over the one left to repair.
    EXPECT_EQ(engine->post("api/vms/torn/disks", R"({"size_gib":1,"format":"qcow2","bus":"virtio"})").status, 409u);
    // The refusal has to come before any work: no disk image may be left behind either.
    EXPECT_FALSE(fs::exists(machine_dir(root, "torn") / "disk0.qcow2"));
    EXPECT_EQ(read_text_file(torn_config), R"({"name": "Torn", "memory_mib": )") << "the broken file is left to repair";
    // This engine has to be gone before the config is repaired, so that the next one reads the
    // good file at its start.
    engine->signal(SIGTERM);
    ASSERT_EQ(engine->wait_exit(30s), std::optional<int>(0));
  }
  EXPECT_TRUE(process_alive(torn_pid));
  std::ofstream(torn_config) << good;
  auto engine = start_engine();
  auto torn = poll_state(*engine, "torn", "running");
  ASSERT_TRUE(torn);
  EXPECT_EQ(torn->value("pid", 0), torn_pid);
  // With the config readable again the problem goes away by itself, and the machine still has the
  // same process.
  EXPECT_EQ((*torn)["problems"], json::array());
  // A start of a machine that was taken back is refused; otherwise a second QEMU would open the
  // same disks.
  EXPECT_EQ(engine->post("api/vms/torn/actions/start", "{}").status, 409u);
  EXPECT_EQ(qemu_pids_under(root.path).size(), 2u) << "one QEMU per machine";
}

// A live process isn't enough for a re-attach: without a QMP greeting the machine has to end as
// crashed within the deadline, and not hang.
TEST_F(ConsoleAndReattach, QemuThatNeverGreetsOnReattachEndsCrashed) {
  write_machine(root, "box", tiny_machine("Box", numbered_uuid(3)));
  const int pid = run_and_leave({"box"})[0];
  ASSERT_FALSE(HasFailure());
  // Frozen, its QMP socket still takes connections but says nothing.
  ::kill(pid, SIGSTOP);
  auto engine = start_engine();
  json vm;
  // The result is kept and asserted only after SIGCONT, so a failure here doesn't leave the
  // process frozen.
  bool crashed = poll_vm(*engine, "box", [](const json& v) { return v.value("state", "") == "crashed"; }, 30s, &vm)
                     .has_value();
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(crashed) << vm.dump();
  ASSERT_EQ(vm["problems"].size(), 1u);
  EXPECT_EQ(vm["problems"][0]["code"], "qemu-exited");
  // The QEMU that was given up must end too, or it would run on with a machine that is shown as
  // crashed.
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s));
}

// 16 viewers connect at once while QEMU is frozen. Exactly 8 must get in and later see the screen,
// which checks both the limit under a race and the wait for a QEMU that is slow to accept.
TEST_F(ConsoleAndReattach, ViewersOpeningTogetherAllGetTheScreenUpToExactlyEight) {
  write_machine(root, "box", tiny_machine("Box", numbered_uuid(4)));
  auto engine = start_engine();
  ASSERT_EQ(engine->post("api/vms/box/actions/start", "{}").json()["state"], "running");
  const int pid = engine->get("api/vms/box").json()["vm"].value("pid", 0);
  // A busy QEMU accepts nothing for a while, so its console socket's backlog is full.
  ::kill(pid, SIGSTOP);
  constexpr int kTries = 16;
  std::vector<std::unique_ptr<ConsoleClient>> viewers;
  for (int i = 0; i < kTries; ++i) viewers.push_back(std::make_unique<ConsoleClient>());
  // char and not bool: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring ones would race.
  std::vector<char> opened(kTries, 0);
  {
    // Holds each thread until all 16 have arrived, so the connects overlap as much as they can.
    std::latch go(kTries);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTries; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        opened[i] = viewers[i]->connect(engine->port(), engine->token(), "api/vms/box/vnc");
      });
    // All connects have to return while QEMU is still stopped, so the engine must accept or refuse
    // a viewer without waiting for QEMU.
    for (auto& t : threads) t.join();
  }
  ::kill(pid, SIGCONT);
  int accepted = 0;
  for (int i = 0; i < kTries; ++i) {
    if (!opened[i]) {
      EXPECT_EQ(viewers[i]->refused_status, 409u) << viewers[i]->error;
      EXPECT_EQ(json::parse(viewers[i]->refused_body, nullptr, false)["error"], "It already has 8 viewers; close one first.");
      continue;
    }
    ++accepted;
    // Only possible after SIGCONT, since the handshake needs QEMU's answers. An accepted viewer
    // that never reached QEMU fails here.
    auto size = viewers[i]->handshake();
    ASSERT_TRUE(size) << "viewer " << i << " closed with " << viewers[i]->close_code();
    EXPECT_GT(size->first, 0);  // the firmware may not have drawn its own screen yet
  }
  // Accepted viewers stay open in the vector up to here, so no place is freed during the count: 8
  // in and 8 refused.
  EXPECT_EQ(accepted, 8);
}

}  // namespace
}  // namespace cvtest
