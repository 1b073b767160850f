// Discovery, start, attach and stop against the real engine program on a
// temporary root; and the run directory's safety rules.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "daemon/engine_fixture.hpp"
#include "engine/client/discovery.hpp"
#include "engine/client/event_stream.hpp"
#include "support/main_loop.hpp"
#include "scripted_server.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points this process's environment at a temporary root for one test.
struct ClientEnv {
  // Declared as a member so that it outlives the destructor's body: the engine is told to stop
  // while the root is still there.
  cvtest::EngineRoot root;
  // Environment variables belong to the whole process and are not put back afterwards, so a test
  // builds this before it calls the client. The first four are cleared because a value inherited
  // from the developer's session could lead the client to another folder or engine.
  ClientEnv() {
    for (const char* v : {"XDG_RUNTIME_DIR", "FLATPAK_ID", "CORRIVAN_ENGINE_URL", "CORRIVAN_ENGINE_TOKEN"})
      ::unsetenv(v);
    ::setenv("HOME", root.home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.config_home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", root.data_home().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", root.cache_home().c_str(), 1);
    ::setenv("XDG_STATE_HOME", root.state_home().c_str(), 1);
    ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
    ::setenv("CORRIVAN_ENGINE", CORRIVAN_BIN_DIR "/corrivan-engine", 1);
  }
  ~ClientEnv() { stop_engine_on_exit(); }
  // Makes the run folder if needed and sets it to 0700 on each call, which also undoes looser
  // permissions a test gave it earlier. Older hand-off text is replaced.
  void write_handoff(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(root.run_dir());
    fs::permissions(root.run_dir(), fs::perms::owner_all);
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the permissions change and before anyone reads it.
    std::ofstream(root.handoff()) << text;
    fs::permissions(root.handoff(), perms);
  }
};

// Signal 0 delivers nothing and only asks whether the pid can be signalled. An ended process that
// nobody has reaped still counts as present, so this turns true only after its parent, or init,
// has collected it.
bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The engine program makes its run folder where the application looks for engine.json,
// whichever variable names it: a rule the two programs must agree on, run through both.
TEST(RunFolder, TheEngineStartsWhereTheApplicationLooks) {
  // Each row pairs the variables with the one folder expected from them. FLATPAK_ID matters only
  // together with a runtime directory: the third row sets it alone and expects the folder under
  // the home directory's state path.
  struct Case {
    const char* name;
    bool runtime_dir;     // XDG_RUNTIME_DIR set, to <root>/xdg
    const char* flatpak;  // FLATPAK_ID, or none
    std::string dir;      // the run folder, below the root
  } cases[] = {
      {"runtime dir", true, nullptr, "xdg/corrivan"},
      {"flatpak", true, "app.C", "xdg/app/app.C"},
      {"home without runtime dir", false, "app.C", "home/.local/state/corrivan"},
  };
  for (const auto& c : cases) {
    // A new root for each row, so no row finds an earlier row's files. The constructor names a run
    // folder outright, and that variable has to go again or it would decide the place instead of
    // the row's own variables.
    ClientEnv env;
    ::unsetenv("CORRIVAN_RUN_DIR");
    if (c.runtime_dir) {
      fs::create_directories(env.root.path / "xdg");
      // The XDG rules ask for a runtime directory that only its owner can enter.
      fs::permissions(env.root.path / "xdg", fs::perms::owner_all);
      ::setenv("XDG_RUNTIME_DIR", (env.root.path / "xdg").c_str(), 1);
    }
    if (c.flatpak) ::setenv("FLATPAK_ID", c.flatpak, 1);
    auto client = start_or_attach_engine();
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error();
    const fs::path handoff = env.root.path / c.dir / "engine.json";
    EXPECT_TRUE(fs::exists(handoff)) << c.name;
    EXPECT_TRUE(fs::exists(env.root.path / c.dir / "engine.lock")) << c.name;
    // Parsed from the path the row expects, not through read_handoff(), which would look the
    // folder up by itself. The matching URL then shows that the client talks to the engine that
    // wrote this very file.
    const auto read = handoff_from_text(cvtest::read_text_file(handoff));
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read.value().url, client.value().base_url()) << c.name;
    // Called while the row's variables still lead to the hand-off. The pid comes from the copy
    // read above, so the wait works even if the file has been removed.
    stop_engine_on_exit();
    const pid_t pid = read.value().pid;
    EXPECT_TRUE(process_gone(pid, 20s)) << c.name;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("FLATPAK_ID");
  }
}

TEST(ReadHandoff, OnlyAPrivateFileNamingALoopbackEngine) {
  ClientEnv env;
  // The baseline that must be accepted, so that each refusal below comes from the one thing
  // changed. No engine is started here: reading judges the file and its text, not whether
  // something answers.
  const std::string good = R"({"url":"http://127.0.0.1:1/","token":"t","pid":5})";
  env.write_handoff(good);
  ASSERT_TRUE(read_handoff());
  EXPECT_EQ(read_handoff()->pid, 5);

  env.write_handoff(good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  EXPECT_FALSE(read_handoff()) << "others may write the file";

  // Writing again brings the file back to 0600 and the folder to 0700, which leaves the folder's
  // group bit as the only reason to refuse.
  env.write_handoff(good);
  fs::permissions(env.root.run_dir(), fs::perms::owner_all | fs::perms::group_write);
  EXPECT_FALSE(read_handoff()) << "the group may write the folder";

  for (const char* url : {"http://example.com:1/", "http://127.0.0.1@evil:1/", "https://127.0.0.1:1/"}) {
    env.write_handoff(std::string(R"({"url":")") + url + R"(","token":"t","pid":5})");
    EXPECT_FALSE(read_handoff()) << url;
  }
  // 2147483648 is 2^31, one more than a signed 32-bit pid can hold. Cut down to 32 bits it would
  // turn negative, and a negative pid means a process group to kill().
  env.write_handoff(R"({"url":"http://localhost:1/","token":"t","pid":2147483648})");
  EXPECT_FALSE(read_handoff()) << "pid past 32 bits";
}

TEST(StartOrAttach, OverrideAnsweringTouchesNoFile) {
  ClientEnv env;
  // A 200 to whatever is asked is enough for the override to count as answering.
  test::ScriptedServer server([](const test::SeenRequest&) { return test::http_reply(200, "{}"); });
  ::setenv("CORRIVAN_ENGINE_URL", server.base_url().c_str(), 1);
  ::setenv("CORRIVAN_ENGINE_TOKEN", "tok", 1);
  // The override is removed right after the call and before the assertions, because a failing
  // ASSERT leaves the test at once and would pass the variables on to later tests.
  auto r = start_or_attach_engine();
  ::unsetenv("CORRIVAN_ENGINE_URL");
  ::unsetenv("CORRIVAN_ENGINE_TOKEN");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().base_url(), server.base_url());
  // ClientEnv only names the run folder, so its absence shows that the call neither made it nor
  // looked for a lock or log to create there.
  EXPECT_FALSE(fs::exists(env.root.run_dir()));
}

TEST(StartOrAttach, MissingOrFailingProgram) {
  ClientEnv env;
  ::setenv("CORRIVAN_ENGINE", env.root.home().c_str(), 1);
  // The program's path is the home folder here, which is nothing that can be run. The message must
  // repeat the path as configured.
  auto missing = start_or_attach_engine();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Corrivan's engine is missing (" + env.root.home().string() + "). Reinstall Corrivan.");

  const fs::path script = env.root.path / "fails.sh";
  // Prints one line and fails, so both the early exit and the capture of its output can be
  // checked.
  std::ofstream(script) << "#!/bin/sh\necho cannot go on\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("CORRIVAN_ENGINE", script.c_str(), 1);
  EngineStartSettings quick;
  quick.poll_interval = 100ms;
  auto stopped = start_or_attach_engine(quick);
  ASSERT_FALSE(stopped.ok());
  const std::string log = (env.root.run_dir() / "engine.log").string();
  EXPECT_EQ(stopped.error(), "Corrivan's engine stopped as it started. Its log is in " + log + ".");
  // An exact match: the log holds what the program printed and no line added by the client.
  EXPECT_EQ(cvtest::read_text_file(log), "cannot go on\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions. Log and folder must
  // be closed to group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.root.run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // True although the program has already exited: it tells that a start was made from here, not
  // that an engine is running.
  EXPECT_TRUE(engine_started_here());
}

TEST(StartOrAttach, SeesTheEngineComeOrGoWithoutWaitingOutAPoll) {
  ClientEnv env;
  // With a single poll of 60 s, a start that noticed changes only at its polls would need a
  // minute. Finishing in under 30 s shows that the engine's arrival, or the program's end, wakes
  // the wait.
  EngineStartSettings slow;
  slow.polls = 1;
  slow.poll_interval = 60s;
  const fs::path script = env.root.path / "fails.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string program;
    bool starts;
  } cases[] = {
      {"an engine that comes up", CORRIVAN_BIN_DIR "/corrivan-engine", true},
      {"a program that ends at once", script.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("CORRIVAN_ENGINE", c.program.c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = start_or_attach_engine(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "waited out the poll interval";
    EXPECT_EQ(r.ok(), c.starts) << (r.ok() ? std::string() : r.error());
    if (r.ok()) {
      // Read before the stop, since the pid is needed afterwards to see the process end. The stop
      // itself matters to the next row, which would otherwise attach to this engine and succeed
      // without running its script.
      const auto h = read_handoff();
      ASSERT_TRUE(h);
      stop_engine_on_exit();
      EXPECT_TRUE(process_gone(h->pid, 30s));
    }
  }
}

TEST(StartOrAttach, StartsAttachesStreamsAndStops) {
  ClientEnv env;
  env.write_handoff(R"({"url":"http://127.0.0.1:1/","token":"stale","pid":1})");  // a stale hand-off
  auto started = start_or_attach_engine();
  ASSERT_TRUE(started.ok()) << started.error();
  const auto handoff = read_handoff();
  ASSERT_TRUE(handoff);
  // A new token shows that the engine wrote its own hand-off over the stale one. Pid 1 exists on a
  // running system, so a live pid alone must not make the old text valid.
  EXPECT_NE(handoff->token, "stale");
  EXPECT_EQ(started.value().token(), handoff->token);

  // The same call again must find the running engine. The client is compared with the first one,
  // and the pid in the hand-off shows that no new process took over.
  auto attached = start_or_attach_engine();
  ASSERT_TRUE(attached.ok());
  EXPECT_TRUE(attached.value().same_engine(started.value()));
  EXPECT_EQ(read_handoff()->pid, handoff->pid) << "no second engine";

  auto host = engine_get_json(started.value(), "api/host");
  EXPECT_TRUE(host.ok()) << host.error().message;

  auto channel = make_app_event_channel();
  std::vector<bool> connected;
  // Events are handled while pump_until runs the main loop, so the vector grows only during those
  // waits.
  channel.receiver.attach([&](AppEvent e) {
    if (auto* c = std::get_if<EngineConnected>(&e)) connected.push_back(c->connected);
  });
  EventStopFlag stop;
  EventStreamThread thread(started.value(), channel.sender, stop, EventStreamSettings{100ms});
  ASSERT_TRUE(cvtest::pump_until([&] { return !connected.empty(); }));
  EXPECT_TRUE(connected.front());

  stop_engine_on_exit();
  EXPECT_TRUE(process_gone(handoff->pid, 30s));
  ASSERT_TRUE(cvtest::pump_until([&] { return connected.size() >= 2; }));
  // The second entry is checked and not the last, because the stream goes on trying and may report
  // again before the loop ends.
  EXPECT_FALSE(connected[1]);
  thread.stop_and_join();
}

// A process id that was just freed: a child that has already ended and been reaped.
pid_t ended_pid() {
  // The child leaves through _exit, which skips exit handlers and doesn't flush the output buffers
  // copied from the parent. Reaping it is what frees the number.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StartOrAttach, StaleHandoffNeverReachesAnImpostor) {
  ClientEnv env;
  // A root of its own keeps this engine's hand-off and lock apart from those under test.
  cvtest::EngineRoot elsewhere;
  cvtest::EngineProcess other_engine(elsewhere);  // a real engine, listening somewhere else
  ASSERT_TRUE(other_engine.wait_ready()) << other_engine.log();
  // Another local user took the port of an engine that ended without removing engine.json.
  // (Made after the other engine started, which would otherwise inherit its socket.)
  test::ScriptedServer impostor([](const test::SeenRequest&) { return test::http_reply(200, "{}"); });
  // Each row gets past the check that stops the one before: no such process, then a live process
  // of another program, then a real engine that is not the one listening on the port.
  struct Case {
    const char* name;
    pid_t pid;
  } cases[] = {
      {"the engine is gone", ended_pid()},
      {"the pid is another program", ::getpid()},
      {"that engine doesn't own the port", other_engine.pid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.write_handoff(R"({"url":")" + impostor.base_url() + R"(","token":"old-token","pid":)" + std::to_string(c.pid) +
                      "}");
    auto attached = start_or_attach_engine();
    ASSERT_TRUE(attached.ok()) << attached.error();
    EXPECT_NE(attached.value().base_url(), impostor.base_url());
    const auto ours = read_handoff();
    ASSERT_TRUE(ours);
    // A different pid means a new engine was started instead of the named process being accepted.
    EXPECT_NE(ours->pid, c.pid);
    // Each row ends its engine, so the next one has to start its own again and can't attach to
    // this one.
    stop_engine_on_exit();
    EXPECT_TRUE(process_gone(ours->pid, 30s));
  }
  // Connections are counted, not requests: even connecting to see whether the port answers would
  // be too much.
  EXPECT_EQ(impostor.connections(), 0u) << "the token went to a stranger";
  EXPECT_TRUE(other_engine.get("api/host").status == 200u) << "the other engine was left alone";
}

// A `sleep` in a process group of its own that blocks SIGTERM: a SIGTERM sent to it
// or to its group stays pending, where /proc shows it at once.
class Bystander {
 public:
  // The signal mask is kept across exec, so the sleep program starts with SIGTERM already blocked
  // and there is no moment at which the signal could end it.
  Bystander() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &term);
    // Group 0 makes the child leader of a new group whose id is its own pid. That is why the
    // negated pid names this group and leaves the test process out.
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask and the group take effect only when their flags are set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char sleep[] = "sleep", seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    // posix_spawnp returns an error number instead of setting errno, and the pid may then hold
    // anything, so it is put back to -1.
    if (::posix_spawnp(&pid_, "sleep", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Bystander() {
    // kill() gives 0 and -1 a wide meaning, the caller's own group and every process it may
    // signal, so a failed spawn must not get past this line. SIGKILL is used below because it
    // can't be blocked.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when the number may belong to another
  // process.
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }
  // SigPnd holds signals sent to the thread and ShdPnd those sent to the whole process. Both are
  // hexadecimal masks in which signal n is bit n-1: SIGTERM is 15, so a value of 4000 means it is
  // pending. An unreadable status file gives false.
  bool sigterm_pending() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
        if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & (1ull << (SIGTERM - 1))) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

TEST(StopEngineOnExit, LeavesOtherProcessesAlone) {
  ClientEnv env;
  Bystander bystander;
  // After a failed spawn the loop would write -1 and 1 into the hand-off, so the test must end
  // here.
  ASSERT_GT(bystander.pid(), 0);
  // A live process that is not the engine, and the same number as a process group
  // (a negative pid reaches every process of the group).
  for (const pid_t pid : {bystander.pid(), -bystander.pid()}) {
    SCOPED_TRACE(pid);
    env.write_handoff(R"({"url":"http://127.0.0.1:1/","token":"t","pid":)" + std::to_string(pid) + "}");
    stop_engine_on_exit();
    EXPECT_FALSE(bystander.sigterm_pending());
  }
}

TEST(EventStream, FollowsAnEngineStartedAgainWithANewToken) {
  cvtest::EngineRoot root;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
  // The fixture starts the test engine: only the program named here counts as the engine.
  ::setenv("CORRIVAN_ENGINE", CORRIVAN_BIN_DIR "/corrivan-engine-test", 1);
  auto first = std::make_unique<cvtest::EngineProcess>(root);
  ASSERT_TRUE(first->wait_ready());
  auto h1 = read_handoff();
  ASSERT_TRUE(h1);

  auto channel = make_app_event_channel();
  std::vector<std::string> seen;
  std::optional<EngineClient> changed_to;
  channel.receiver.attach([&](AppEvent e) {
    if (auto* c = std::get_if<EngineConnected>(&e)) seen.push_back(c->connected ? "up" : "down");
    if (auto* c = std::get_if<EngineChanged>(&e)) {
      seen.push_back("changed");
      changed_to = c->client;
    }
  });
  EventStopFlag stop;
  EventStreamThread thread(EngineClient(h1->url, h1->token), channel.sender, stop, EventStreamSettings{100ms});
  ASSERT_TRUE(cvtest::pump_until([&] { return !seen.empty(); }));

  first->signal(SIGKILL);  // engine.json stays behind, naming the dead engine
  // Waits for the real end, so that the pid written into the next hand-off is that of a process no
  // longer running.
  first->wait_exit(10s);
  ASSERT_TRUE(cvtest::pump_until([&] { return seen.size() >= 3; })) << "reconnects keep failing";
  // A stranger's server named by a hand-off whose engine is gone is never switched to.
  test::ScriptedServer impostor([](const test::SeenRequest&) { return test::http_reply(200, "{}"); });
  {
    std::ofstream(root.handoff()) << R"({"url":")" << impostor.base_url() << R"(","token":"other","pid":)"
                                  << first->pid() << "}";
  }
  // Three more reports mean that the stream kept trying while the file named the impostor. Without
  // that wait, zero connections would prove nothing.
  const std::size_t before = seen.size();
  ASSERT_TRUE(cvtest::pump_until([&] { return seen.size() >= before + 3; })) << "reconnects keep failing";
  EXPECT_EQ(impostor.connections(), 0u);
  cvtest::EngineProcess second(root);
  ASSERT_TRUE(second.wait_ready());
  // Both conditions are needed: the change names the new client, and the "up" after it shows that
  // the stream has connected with it.
  ASSERT_TRUE(cvtest::pump_until([&] { return changed_to.has_value() && seen.back() == "up"; }, 15s));
  EXPECT_EQ(changed_to->token(), read_handoff()->token);
  EXPECT_NE(changed_to->token(), h1->token);
  EXPECT_EQ(seen.front(), "up");
  EXPECT_EQ(seen[1], "down");
  thread.stop_and_join();
}

// An engine that goes while engine.json names no running one is found or started
// again by the stream's hook, which the stream then follows; when the hook keeps
// failing, the stream says why, once, and ends.
TEST(EventStream, BringsBackAnEngineThatIsGoneOrSaysWhyItCannot) {
  cvtest::EngineRoot root;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
  auto first = std::make_unique<cvtest::EngineProcess>(root);
  ASSERT_TRUE(first->wait_ready());
  const auto h1 = read_handoff();
  ASSERT_TRUE(h1);

  struct Case {
    const char* name;
    bool starts;  // whether the hook brings an engine up
  };
  // The order counts: the first row leaves a running engine behind for the second row to lose.
  for (const Case c : {Case{"started again", true}, Case{"cannot be started", false}}) {
    SCOPED_TRACE(c.name);
    auto channel = make_app_event_channel();
    std::vector<std::string> seen;
    std::optional<EngineClient> changed_to;
    std::optional<std::string> failure;
    channel.receiver.attach([&](AppEvent e) {
      if (auto* up = std::get_if<EngineConnected>(&e)) seen.push_back(up->connected ? "up" : "down");
      if (auto* changed = std::get_if<EngineChanged>(&e)) changed_to = changed->client;
      if (auto* failed = std::get_if<EngineStartFailed>(&e)) failure = failed->message;
    });
    std::unique_ptr<cvtest::EngineProcess> second;
    int calls = 0;
    EventStreamSettings settings{50ms};
    // Captures locals by reference, which works because the thread is declared after them and so
    // is destroyed first. The test takes over the second engine only once the thread is joined.
    settings.find_or_start = [&]() -> Result<EngineClient, std::string> {
      ++calls;  // on the stream's thread; read after it has ended or reported
      if (!c.starts) return make_error(std::string("no engine here"));
      second = std::make_unique<cvtest::EngineProcess>(root);
      // Until the new engine is ready, engine.json may still name the dead one.
      if (!second->wait_ready()) return make_error(std::string("the second engine did not start"));
      auto h = read_handoff();
      return EngineClient(h->url, h->token);
    };
    // Read again for each row, as the second row runs against the engine the first one brought up.
    const auto h = read_handoff();
    ASSERT_TRUE(h);
    EventStopFlag stop;
    EventStreamThread thread(EngineClient(h->url, h->token), channel.sender, stop, settings);
    ASSERT_TRUE(cvtest::pump_until([&] { return !seen.empty(); }));
    // The engine dies; engine.json stays behind, naming it.
    if (first) {
      first->signal(SIGKILL);
      first->wait_exit(10s);
      first.reset();
    }
    if (c.starts) {
      ASSERT_TRUE(cvtest::pump_until([&] { return changed_to.has_value() && seen.back() == "up"; }, 60s));
      EXPECT_NE(changed_to->token(), h1->token);
      EXPECT_FALSE(failure.has_value());
      // Joined before the counter is read, so the hook can't be changing it at the same time.
      thread.stop_and_join();
      EXPECT_EQ(calls, 1);
      // The next case starts from this engine, and loses it too.
      first = std::move(second);
    } else {
      ASSERT_TRUE(cvtest::pump_until([&] { return failure.has_value(); }, 60s));
      EXPECT_EQ(*failure, "no engine here");
      thread.stop_and_join();
      // The settings above leave start_tries at its default, so the hook must have been called
      // exactly that often before the stream gave up.
      EXPECT_EQ(calls, EventStreamSettings{}.start_tries);
      EXPECT_FALSE(changed_to.has_value());
    }
  }
}

}  // namespace
}  // namespace cv
