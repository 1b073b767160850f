// The engine as a process: start-up, engine.json, signals, the instance lock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "daemon/engine_fixture.hpp"
#include "engine/version.hpp"
#include "vm/proc_usage.hpp"

namespace {
using namespace cvtest;

TEST(EngineProcess, WritesPrivateHandoffNamingItsPidAndAnswersAtOnce) {
  EngineRoot root;
  // The application may have made the run folder 0755; the engine makes it private.
  fs::create_directories(root.run_dir());
  fs::permissions(root.run_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  struct stat st{};
  ASSERT_EQ(::stat(root.handoff().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto doc = nlohmann::json::parse(read_text_file(root.handoff()));
  EXPECT_EQ(doc["pid"].get<int>(), engine.pid());
  EXPECT_EQ(doc["url"].get<std::string>(), "http://127.0.0.1:" + std::to_string(engine.port()) + "/");
  const std::string token = doc["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The application's liveness probe: GET api/host right after engine.json appears.
  const auto host = engine.get("api/host");
  ASSERT_EQ(host.status, 200u) << host.error;
  const auto j = host.json();
  EXPECT_EQ(j["version"], cv::kVersion);
  EXPECT_EQ(j["os"], "linux");
  EXPECT_TRUE(j["installs"].is_array());
  EXPECT_EQ(j["data_dir"], (root.data_home() / "corrivan").string());
  EXPECT_EQ(host.content_type, "application/json");
  EXPECT_EQ(host.cache_control, "no-store");

  // The token is never logged.
  EXPECT_EQ(engine.log().find(token), std::string::npos);
}

TEST(EngineProcess, VersionAndHelpPrintAndExitZero) {
  EngineRoot root;
  for (const char* arg : {"--version", "--help"}) {
    EngineProcess engine(root, {.env = {}, .args = {arg}});
    EXPECT_EQ(engine.wait_exit(10s), 0) << arg;
    EXPECT_FALSE(engine.log().empty()) << arg;
    EXPECT_FALSE(fs::exists(root.handoff())) << arg;
  }
  EngineProcess bad(root, {.env = {}, .args = {"--daemonize"}});
  EXPECT_EQ(bad.wait_exit(10s), 1);
}

TEST(EngineProcess, StopSignalsExitZeroAndRemoveOwnHandoff) {
  // A closed terminal (SIGHUP) and SIGQUIT stop it as cleanly as SIGTERM.
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    EngineRoot root;
    EngineProcess engine(root);
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    engine.signal(signo);
    EXPECT_EQ(engine.wait_exit(15s), 0) << engine.log();
    EXPECT_FALSE(fs::exists(root.handoff())) << "signal " << signo;
  }
}

// A stop while a machine's start still waits for QEMU's monitor: the reply the machine
// holds goes with the engine, after the connections it would have answered through.
TEST(EngineProcess, StopsCleanlyWithAStartStillWaitingForQemu) {
  EngineRoot root;
  const fs::path bin = root.path / "bin", started = root.path / "qemu-started";
  // A QEMU that never opens its monitor once asked to run a machine; its other answers are
  // the real one's.
  write_script(bin / "qemu-system-x86_64",
               "case \" $* \" in *' -mon '*) echo $$ > '" + started.string() +
                   ".tmp'; mv '" + started.string() + ".tmp' '" + started.string() +
                   "'; exec sleep 600;; esac\nexec /usr/bin/qemu-system-x86_64 \"$@\"\n");
  write_machine(root, "held", tiny_machine("Held", "00000000-0000-4000-8000-00000000e002"));
  EngineOptions options;
  options.env = {{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};
  EngineProcess engine(root, options);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  std::thread start([&engine] { engine.post("api/vms/held/actions/start", "{}"); });
  const bool qemu_started = wait_until([&] { return fs::exists(started); }, 60s);
  if (qemu_started) engine.signal(SIGTERM);
  const std::optional<int> exit = engine.wait_exit(30s);
  start.join();
  if (qemu_started) ::kill(std::stoi(read_text_file(started)), SIGKILL);
  ASSERT_TRUE(qemu_started) << engine.log();
  EXPECT_EQ(exit, 0) << engine.log();
}

TEST(EngineProcess, KeepsHandoffThatNamesAnotherEngine) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  // A newer engine took over the file.
  const std::string other = R"({"pid":1,"token":"x","url":"http://127.0.0.1:1/"})";
  std::ofstream(root.run_dir() / "engine.json.new") << other;
  fs::rename(root.run_dir() / "engine.json.new", root.handoff());
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(15s), 0);
  EXPECT_EQ(read_text_file(root.handoff()), other);
}

TEST(EngineProcess, SecondEngineWaitsForTheLockThenTakesOver) {
  EngineRoot root;
  auto first = std::make_unique<EngineProcess>(root);
  ASSERT_TRUE(first->wait_ready()) << first->log();
  EngineProcess second(root);

  ASSERT_TRUE(wait_until([&] { return holds_open(second.pid(), root.run_dir() / "engine.lock"); }, 20s));
  EXPECT_FALSE(second.exited());
  // While it waits, engine.json still names the first engine, which still answers.
  EXPECT_EQ(nlohmann::json::parse(read_text_file(root.handoff()))["pid"].get<int>(), first->pid());
  EXPECT_EQ(first->get("api/host").status, 200u);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(15s), 0);
  ASSERT_TRUE(second.wait_ready(20s)) << second.log();
  EXPECT_EQ(second.get("api/host").status, 200u);
}

TEST(EngineProcess, StopSignalWhileWaitingForTheLockEndsItAtOnce) {
  EngineRoot root;
  EngineProcess first(root);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  EngineProcess second(root);
  ASSERT_TRUE(wait_until([&] { return holds_open(second.pid(), root.run_dir() / "engine.lock"); }, 20s));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(5s), 0) << second.log();
  EXPECT_EQ(nlohmann::json::parse(read_text_file(root.handoff()))["pid"].get<int>(), first.pid());
  EXPECT_EQ(first.get("api/host").status, 200u);
}

// Plain TCP connections to the engine that never send a byte.
std::vector<int> open_idle_connections(std::uint16_t port, int count) {
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// The connections the engine has closed so far (end of stream or reset); closes them here too.
std::size_t reap_closed(std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int& fd : fds) {
    if (fd < 0) {
      ++closed;
      continue;
    }
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ::close(fd);
      fd = -1;
      ++closed;
    }
  }
  return closed;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

void set_soft_limit(pid_t pid, rlim_t soft) {
  rlimit now{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &now), 0);
  now.rlim_cur = std::min(soft, now.rlim_max);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &now, nullptr), 0);
}

TEST(EngineProcess, IdleStrangersCannotLockTheAppOut) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2048) GTEST_SKIP() << "this test holds more descriptors than the hard limit allows";
  EngineRoot root;
  // Started with the usual soft limit below the hard one, the engine raises it.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EngineProcess engine(root);
  rlimit many = own;
  many.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &many), 0);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  rlimit limit{};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);

  {
    SCOPED_TRACE("out of descriptors");
    set_soft_limit(engine.pid(), open_descriptors(engine.pid()) + 8);
    auto strangers = open_idle_connections(engine.port(), 24);
    ASSERT_EQ(strangers.size(), 24u);
    const auto cpu_before = cvd::read_proc_times(engine.pid());
    const auto t0 = std::chrono::steady_clock::now();
    // The engine may not spin on its failing accepts while the strangers it holds get their 10 s.
    EXPECT_TRUE(wait_until([&] { return reap_closed(strangers) > 0; }, 30s));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto cpu_after = cvd::read_proc_times(engine.pid());
    ASSERT_TRUE(cpu_before && cpu_after);
    const double cpu = static_cast<double>(cpu_after->cpu_ticks - cpu_before->cpu_ticks) / ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(cpu, 0.25 * elapsed) << cpu << " s of processor time in " << elapsed << " s";
    close_all(strangers);
    set_soft_limit(engine.pid(), limit.rlim_max);
  }
  {
    SCOPED_TRACE("more strangers than descriptors");
    set_soft_limit(engine.pid(), 512);
    auto strangers = open_idle_connections(engine.port(), 700);
    ASSERT_EQ(strangers.size(), 700u);
    HttpConnection app(engine.port(), engine.token());
    app.set_deadline(10s);
    const auto host = app.send("GET", "api/host");
    EXPECT_EQ(host.status, 200u) << host.error;
    // Without a request in their first 10 s, every one of them is let go.
    EXPECT_TRUE(wait_until([&] { return reap_closed(strangers) == strangers.size(); }, 30s))
        << reap_closed(strangers) << " of " << strangers.size() << " closed";
    close_all(strangers);
    // A connection that sent the token keeps its 120 s.
    EXPECT_EQ(app.send("GET", "api/host").status, 200u);
    EXPECT_TRUE(app.is_open());
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace

namespace {

// The engine as shipped holds none of the test engine's seams: a hold, a file to delete,
// a catalogue named in its environment change nothing. And no program it runs (here
// qemu-img) sees a CORRIVAN_* variable, in either engine.
TEST(EngineProcess, TheShippedEngineHoldsNoTestSeamAndItsProgramsSeeNoCorrivanVariable) {
  for (const bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "the shipped engine" : "the test engine");
    EngineRoot root;
    const fs::path tree = root.home() / "tree";
    fs::create_directories(tree / "isos");
    std::ofstream(tree / "isos" / "found.iso") << "iso";
    const fs::path release = root.path / "left-alone";
    std::ofstream(release) << "a file the engine was told of";
    std::ofstream(root.path / "catalog.json")
        << R"([{"id":"named-by-the-test","label":"Test","kind":"iso","url":"http://127.0.0.1:9/x.iso"}])";
    const fs::path bin = root.path / "bin", seen = root.path / "qemu-img-environment";
    write_script(bin / "qemu-img", "env > '" + seen.string() + "'\nexec /usr/bin/qemu-img \"$@\"\n");
    write_machine(root, "envy", tiny_machine("Envy", "00000000-0000-4000-8000-00000000e001"));

    EngineOptions options;
    options.shipped = shipped;
    options.env = {{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
                   {"CORRIVAN_CATALOG", (root.path / "catalog.json").string()},
                   {"CORRIVAN_TEST_RELEASE", release.string()}};
    if (shipped) options.env["CORRIVAN_TEST_HOLD_AT"] = "scan:walking";
    EngineProcess engine(root, options);
    ASSERT_TRUE(engine.wait_ready()) << engine.log();

    if (shipped) {
      const auto scan = engine.post("api/images/scan", nlohmann::json{{"roots", {tree.string()}}}.dump());
      ASSERT_EQ(scan.status, 200u) << scan.body;
      const auto done = wait_job_finished(engine, scan.json().value("id", ""), 60s);
      ASSERT_TRUE(done) << "the scan was held";
      EXPECT_EQ(done->value("state", ""), "done") << done->dump();
      EXPECT_TRUE(fs::exists(release)) << "the engine deleted a file named in its environment";
      EXPECT_EQ(engine.log().find("job held"), std::string::npos) << engine.log();
    }
    const std::string catalogue = engine.get("api/catalog").body;
    EXPECT_EQ(catalogue.find("named-by-the-test") != std::string::npos, !shipped) << catalogue;

    const auto disk = engine.post("api/vms/envy/disks", R"({"size_gib":1,"format":"qcow2","bus":"virtio"})");
    ASSERT_EQ(disk.status, 200u) << disk.body;
    const std::string env = read_text_file(seen);
    ASSERT_NE(env.find("PATH="), std::string::npos) << "qemu-img didn't run from " << bin;
    EXPECT_EQ(env.find("CORRIVAN_"), std::string::npos) << env;
  }
}

}  // namespace
