// The QEMU install offer and job, with a fake pkexec first on PATH that records its
// argv, replays apt's status lines and exits as the case asks.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"
#include "installs/apt_status.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// What the fake pkexec must receive, one element per argument and in this order.
// `APT::Status-Fd=1` sends apt's status lines to stdout, where the fake prints its own. The
// offer's command text is this list joined by spaces with "pkexec" in front, so the two change
// together.
const std::vector<std::string> kArgv = {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-o",
                                        "APT::Status-Fd=1", "qemu-system-x86", "qemu-utils", "ovmf", "swtpm"};

struct FakeTools {
  explicit FakeTools(const EngineRoot& root) : bin(root.path / "fakes"), state(root.path / "fake-state") {
    fs::create_directories(state);
    // Only has to be found on PATH: the fake pkexec records the command but never runs it.
    write_script(bin / "apt-get", "exit 0\n");
    // `mode` picks what this run of "pkexec" does; "installed" is a QEMU that apt "installed".
    write_script(bin / "pkexec",
                 "PATH=/usr/bin:/bin\n"
                 "S=" + state.string() + "\n"
                 "printf '%s\\n' \"$@\" > $S/argv\n"
                 "case $(cat $S/mode) in\n"
                 "wait) exec sleep 300;;\n"
                 "dismissed) exit 126;;\n"
                 "said-then-dismissed) echo 'pmstatus:qemu-utils:20.0000:Unpacking qemu-utils'; exit 126;;\n"
                 "fail) echo 'Reading package lists...'; echo 'E: Unable to locate package swtpm'; exit 100;;\n"
                 "ok|hold)\n"
                 "  echo 'Reading package lists...'\n"
                 "  [ $(cat $S/mode) = hold ] && while [ ! -e $S/go ]; do sleep 0.05; done\n"
                 "  echo 'dlstatus:1:50:Retrieving file 1 of 2'\n"
                 "  echo 'pmstatus:qemu-utils:20.0000:Unpacking qemu-utils (1:7.2+dfsg-7)'\n"
                 "  sleep 0.4\n"
                 "  echo 'pmstatus:qemu-system-x86:80:Setting up qemu-system-x86 (1:7.2+dfsg-7)'\n"
                 "  sleep 0.4\n"
                 "  cp $S/qemu-system-ppc64 " + bin.string() + "/\n"
                 "  exit 0;;\n"
                 "esac\n");
    // Kept outside PATH until the "ok" or "hold" run copies it into `bin`, just before exiting. A
    // scan made any earlier can't find it.
    write_script(state / "qemu-system-ppc64",
                 "[ \"$1\" = -version ] && echo 'QEMU emulator version 7.2.19' || echo tcg\n");
  }
  // The temporary stream closes at the end of the statement, so the mode is on disk before the
  // caller goes on to start an install.
  void mode(const std::string& m) const { std::ofstream(state / "mode") << m; }
  // The arguments of the latest run only, since the script overwrites the file. An argument
  // holding a newline would come back as two.
  std::vector<std::string> argv() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(state / "argv"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string path_with_fakes() const { return bin.string() + ":" + std::getenv("PATH"); }

  fs::path bin, state;
};

// An environment in which the offer can run: both tools on PATH and a display named. The host's
// own PATH follows the fakes, so the fakes win.
EngineOptions desktop(const FakeTools& fakes) {
  return {.env = {{"PATH", fakes.path_with_fakes()}, {"DISPLAY", ":99"}}};
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A reply
// without an id gives "".
std::string start_install(EngineProcess& engine) {
  const auto r = engine.post("api/installs/setup", "{}");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json().value("kind", ""), "install-qemu");
  EXPECT_EQ(r.json().value("title", ""), "Installing QEMU");
  return r.json().value("id", "");
}

TEST(QemuInstall, OfferSaysWhyItCantRun) {
  EngineRoot root;
  FakeTools fakes(root);
  // Each of these folders serves as the whole PATH of a case, so a tool installed on the host
  // can't stand in for the missing one.
  const fs::path only_pkexec = root.path / "only-pkexec";
  write_script(only_pkexec / "pkexec", "exit 0\n");
  const fs::path only_apt = root.path / "only-apt";
  write_script(only_apt / "apt-get", "exit 0\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // An empty DISPLAY or WAYLAND_DISPLAY counts as none; either one with a value is enough.
    bool can_run;
    const char* reason_part;
  } cases[] = {
      {"everything there", {{"PATH", fakes.bin.string()}, {"DISPLAY", ":99"}}, true, ""},
      {"a Wayland session", {{"PATH", fakes.bin.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, ""},
      {"no apt-get", {{"PATH", only_pkexec.string()}, {"DISPLAY", ":99"}}, false, "apt"},
      {"no pkexec", {{"PATH", only_apt.string()}, {"DISPLAY", ":99"}}, false, "pkexec"},
      {"no display", {{"PATH", fakes.bin.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false, "desktop"},
  };
  for (const auto& c : cases) {
    // The environment is given when an engine starts, so each case needs an engine of its own.
    EngineProcess engine(root, {.env = c.env});
    ASSERT_TRUE(engine.wait_ready()) << c.name << engine.log();
    const json offer = engine.get("api/installs/setup").json();
    // The tool and command are offered even where they can't run; only `can_run` and the reason
    // differ.
    EXPECT_EQ(offer["can_run"], c.can_run) << c.name << offer.dump();
    EXPECT_EQ(offer["tool"], "apt") << c.name;
    EXPECT_EQ(offer["command"],
              "pkexec env DEBIAN_FRONTEND=noninteractive apt-get install -y -o APT::Status-Fd=1 qemu-system-x86 "
              "qemu-utils ovmf swtpm")
        << c.name;
    if (c.can_run) {
      EXPECT_FALSE(offer.contains("reason")) << c.name;
    } else {
      EXPECT_NE(offer.value("reason", "").find(c.reason_part), std::string::npos) << c.name << offer.dump();
      // The POST makes the same check itself and answers with the offer's own words.
      const auto refused = engine.post("api/installs/setup", "{}");
      EXPECT_EQ(refused.status, 409u) << c.name;
      EXPECT_EQ(refused.json()["error"], offer["reason"]) << c.name;
    }
  }
}

TEST(QemuInstall, ASuccessfulInstallReportsProgressAndFindsTheNewBuild) {
  EngineRoot root;
  FakeTools fakes(root);
  fakes.mode("ok");
  EngineProcess engine(root, desktop(fakes));
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  // Opened before the install starts, so its first events, the password stage among them, aren't
  // missed.
  auto events = engine.open_websocket("api/events");
  ASSERT_TRUE(events->read_text());  // hello

  const std::string id = start_install(engine);
  // The first install is still going: its script sleeps twice for 0.4 s before it ends.
  EXPECT_EQ(engine.post("api/installs/setup", "{}").status, 409u);  // one at a time
  const auto job = wait_job_finished(engine, id);
  ASSERT_TRUE(job) << engine.log();
  EXPECT_EQ((*job)["state"], "done") << job->dump();
  EXPECT_EQ((*job)["result"]["installs"].is_number_integer(), true);
  // A lower bound, as QEMU builds already on the host may be counted too.
  EXPECT_GE((*job)["result"]["installs"].get<int>(), 1);
  EXPECT_EQ(fakes.argv(), kArgv);

  // The job's events carried apt's progress and texts.
  bool saw_progress = false, saw_waiting = false;
  // The job has ended by now, so this reads events already sent, up to the "done" one or 5 s of
  // silence.
  for (auto text = events->read_text(5s); text; text = events->read_text(5s)) {
    const json msg = json::parse(*text);
    // The type is tested first, because `[]` on a const json needs the key to exist.
    if (msg.value("type", "") != "job" || msg["job"].value("id", "") != id) continue;
    const json& j = msg["job"];
    if (j.value("stage", "") == "waiting for your password") saw_waiting = true;
    // Only a pmstatus line can satisfy this: 20.0000 becomes 0.2 with "Unpacking qemu-utils" as
    // its text. The download line gives 0.5, but its text names no package.
    if (j.value("stage", "") == "installing" && j.contains("progress") && j["progress"].get<double>() > 0.1 &&
        j.value("message", "").find("qemu-") != std::string::npos) {
      saw_progress = true;
    }
    if (j.value("state", "") == "done") break;
  }
  EXPECT_TRUE(saw_waiting);
  EXPECT_TRUE(saw_progress);

  // The rescan at the end found the build apt put on PATH.
  bool found = false;
  const json host = engine.get("api/host").json();
  for (const auto& in : host["installs"]) {
    found = found || in.value("path", "") == (fakes.bin / "qemu-system-ppc64").string();
  }
  EXPECT_TRUE(found) << host.dump();
}

TEST(QemuInstall, EachEndOfPkexec) {
  EngineRoot root;
  FakeTools fakes(root);
  EngineProcess engine(root, desktop(fakes));
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  // A message only where one is given; a done install is all done, whatever apt said last.
  struct Case {
    const char* mode;
    const char* state;
    const char* message;
    // nullopt leaves the progress unchecked, while a null `message` demands that the key is
    // absent. Here 0.2 is the 20.0000 apt reported before the dismissal, and 1.0 replaces the last
    // reported 80.
    std::optional<double> progress;
  } cases[] = {
      {"dismissed", "cancelled", nullptr, std::nullopt},
      {"said-then-dismissed", "cancelled", nullptr, 0.2},
      {"fail", "failed", "E: Unable to locate package swtpm", std::nullopt},
      {"ok", "done", nullptr, 1.0},
  };
  for (const auto& c : cases) {
    fakes.mode(c.mode);
    const std::string id = start_install(engine);
    const auto job = wait_job_finished(engine, id);
    ASSERT_TRUE(job) << c.mode;
    EXPECT_EQ((*job)["state"], c.state) << c.mode << job->dump();
    if (c.message) {
      EXPECT_EQ((*job)["message"], c.message) << c.mode;
    } else {
      EXPECT_FALSE(job->contains("message")) << c.mode << job->dump();
    }
    if (c.progress) {
      EXPECT_DOUBLE_EQ(job->value("progress", -1.0), *c.progress) << c.mode << job->dump();
    }
  }
}

TEST(QemuInstall, CancelWorksOnlyWhileThePasswordIsAsked) {
  EngineRoot root;
  FakeTools fakes(root);
  EngineProcess engine(root, desktop(fakes));
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  fakes.mode("wait");
  std::string id = start_install(engine);
  // The fake has printed nothing and would sleep for 300 s, so the job ends soon only if the
  // cancel stops it.
  ASSERT_EQ(engine.post("api/jobs/" + id + "/cancel", "{}").status, 200u);
  auto job = wait_job_finished(engine, id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "cancelled");

  // Once apt has said something it runs as root: cancelling is refused, it runs on.
  fakes.mode("hold");
  id = start_install(engine);
  const auto end = std::chrono::steady_clock::now() + 20s;
  // "hold" prints just "Reading package lists..." before it blocks, so that plain line must be
  // enough to change the stage. If the stage never changes, the loop gives up after 20 s and the
  // 409 check below fails.
  while (engine.get("api/jobs/" + id).json().value("stage", "") != "installing" &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  const auto refused = engine.post("api/jobs/" + id + "/cancel", "{}");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  // Creates an empty file; the script waits only for its existence. Until then the job couldn't
  // finish, so the refusal above can't come from an ended job.
  std::ofstream(fakes.state / "go") << "";
  job = wait_job_finished(engine, id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "done");
}

TEST(AptStatus, ReadsStatusLines) {
  struct Case {
    const char* line;
    bool status;
    bool installing;
    // The percentage divided by 100 and capped at 1: 45.4545 gives 0.454545, 250 gives 1.0.
    double fraction;
    // Everything after the third colon, later colons included, as in "Installed ovmf: done".
    const char* text;
  } cases[] = {
      {"pmstatus:qemu-utils:45.4545:Unpacking qemu-utils (1:7.2+dfsg-7)", true, true, 0.454545,
       "Unpacking qemu-utils (1:7.2+dfsg-7)"},
      {"pmstatus:dpkg-exec:0:Running dpkg", true, true, 0, "Running dpkg"},
      {"pmstatus:ovmf:100:Installed ovmf: done", true, true, 1.0, "Installed ovmf: done"},
      {"dlstatus:3:27.2:Retrieving file 3 of 11", true, false, 0.272, "Retrieving file 3 of 11"},
      {"pmstatus:x:250:over the top", true, true, 1.0, "over the top"},
      {"pmstatus:x:abc:not a number", false, false, 0, ""},
      {"pmstatus:truncated", false, false, 0, ""},
      {"Reading package lists...", false, false, 0, ""},
      {"E: Unable to locate package swtpm", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto s = cvd::parse_apt_status(c.line);
    ASSERT_EQ(s.has_value(), c.status) << c.line;
    // Lines that aren't status lines end here; their other expected values are fillers.
    if (!s) continue;
    EXPECT_EQ(s->installing, c.installing) << c.line;
    EXPECT_NEAR(s->fraction, c.fraction, 1e-6) << c.line;
    EXPECT_EQ(s->text, c.text) << c.line;
  }
}

}  // namespace
