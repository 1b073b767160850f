// Start latency: POST start until the reply says "running" (the engine answers
// once QMP is up and the state is read), against a bare qemu-system-x86_64 with
// the same argv until its QMP greeting arrives. Goal: engine ≤ 1.1 × bare.
// BM_BareQemuHandshake adds the QMP exchange the engine needs before "running",
// which shows how much of the difference is QEMU's own reply time.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "config/qemu_argv.hpp"
#include "vm/runtime_dir.hpp"

namespace {
using namespace cvtest;

nlohmann::json machine_config() {
  return {{"name", "Bench"},
          {"uuid", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a81"},
          {"memory_mib", 64},
          {"accel", {{"mode", "explicit"}, {"list", {"tcg"}}}},
          {"display", {{"device", "std"}, {"vnc", true}}}};
}

void BM_EngineStart(benchmark::State& state) {
  EngineRoot root;
  fs::path dir = root.data_home() / "corrivan" / "vms" / "bench";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << machine_config().dump();
  EngineProcess engine(root);
  if (!engine.wait_ready()) return state.SkipWithError("engine did not start");
  for (auto _ : state) {
    auto r = engine.post("api/vms/bench/actions/start", "{}");
    if (r.json().value("state", "") != "running") state.SkipWithError(r.body.c_str());
    state.PauseTiming();
    engine.post("api/vms/bench/actions/stop", "{}");
    state.ResumeTiming();
  }
}

// `exchange`: false stops at the greeting; true also sends qmp_capabilities,
// query-status and query-kvm (one write) and waits for their replies, which is
// what the engine must do before it can say "running".
void bare_qemu(benchmark::State& state, bool exchange) {
  EngineRoot root;
  fs::path folder = root.data_home() / "vm";
  fs::path run = root.run_dir() / "vm";
  fs::create_directories(folder / "logs");
  fs::create_directories(run);
  cvd::ArgvHost host{"/usr/bin/qemu-system-x86_64", {"tcg"}, false, 0, 0, {}};
  cvd::ArgvPlan plan = build_argv(machine_config(), host, {"bench", folder.string(), run.string()},
                                  [](const std::string&) { return true; });
  std::vector<std::string> args{plan.program};
  args.insert(args.end(), plan.args.begin(), plan.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string qmp = run.string() + "/qmp.sock";
  for (auto _ : state) {
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Poll for the socket every 20 ms, as the engine does, then read the greeting.
    bool greeted = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!greeted && std::chrono::steady_clock::now() < end) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, qmp.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char c;
        int lines = 0, want = exchange ? 4 : 1;
        bool sent = false;
        while (lines < want && ::read(fd, &c, 1) == 1) {
          if (c != '\n') continue;
          ++lines;
          if (exchange && !sent) {
            const char* q = "{\"execute\":\"qmp_capabilities\",\"id\":0}\n{\"execute\":\"query-status\",\"id\":1}\n"
                            "{\"execute\":\"query-kvm\",\"id\":2}\n";
            if (::write(fd, q, std::strlen(q)) < 0) break;
            sent = true;
          }
        }
        greeted = lines == want;
      } else {
        std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    }
    state.PauseTiming();
    if (!greeted) state.SkipWithError("no greeting");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::unlink(qmp.c_str());
    state.ResumeTiming();
  }
}

void BM_BareQemu(benchmark::State& state) { bare_qemu(state, false); }
void BM_BareQemuHandshake(benchmark::State& state) { bare_qemu(state, true); }

BENCHMARK(BM_BareQemu)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_BareQemuHandshake)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
