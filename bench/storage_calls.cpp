// The engine's own cost in its storage calls, each against the bare work it
// wraps, measured in the same run:
//  - PUT api/vms/{id}/config round trip vs an atomic write of the same file;
//  - snapshot create (job to its end) vs `qemu-img snapshot -c`, and a full
//    clone vs `qemu-img convert`, on a 2 GiB qcow2 holding 512 MiB of data,
//    taken in turns (counters engine_ms, bare_ms, ratio; goal ratio ≤ 1.1);
//  - GET api/caps/{install} for a build whose caps are cached (goal ≤ 1 ms).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "core/atomic_file.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// One engine, one machine "box" whose disk is a 2 GiB qcow2 with 512 MiB written.
struct Bench {
  Bench() {
    fs::path dir = root.data_home() / "corrivan" / "vms" / "box";
    fs::create_directories(dir);
    disk = dir / "disk0.qcow2";
    run_quietly({"qemu-img", "create", "-q", "-f", "qcow2", disk.string(), "2G"});
    run_quietly({"qemu-io", "-f", "qcow2", "-c", "write -P 0xa5 0 512M", disk.string()});
    json c = tiny_machine("Box", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a99");
    c["disks"] = {{{"id", "disk-00000001"}, {"file", disk.string()}, {"format", "qcow2"}, {"bus", "virtio"}}};
    std::ofstream(dir / "config.json") << c.dump(2);
    engine = std::make_unique<EngineProcess>(root);
    ready = engine->wait_ready();
    if (!ready) return;
    config = engine->get("api/vms/box").json()["config"];
    // Caps are asked once per build; the first save waits for them.
    engine->get("api/caps/sys-x86_64");
    engine->put("api/vms/box/config", config.dump());
  }
  // POSTs and waits for the job's end, polling tightly so the wait adds little.
  // "" when the job ended done, else what went wrong.
  std::string job(const std::string& method, const std::string& path, const std::string& body) {
    json j = engine->http().send(method, path, body).json();
    std::string id = j.value("id", "");
    if (id.empty()) return j.dump();
    while (true) {
      j = engine->get("api/jobs/" + id).json();
      std::string st = j.value("state", "");
      if (st == "done") return "";
      if (st != "queued" && st != "running") return j.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EngineRoot root;
  fs::path disk;
  std::unique_ptr<EngineProcess> engine;
  bool ready = false;
  json config;
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void BM_PutConfig(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  const std::string body = b.config.dump();
  for (auto _ : state) {
    auto r = b.engine->put("api/vms/box/config", body);
    if (r.json().value("ok", false) != true) state.SkipWithError(r.body.c_str());
  }
}

void BM_BareConfigWrite(benchmark::State& state) {
  Bench& b = bench();
  const std::string text = b.config.dump(2);
  fs::path target = b.root.path / "bare-config.json";
  for (auto _ : state) {
    if (!cvd::write_file_atomically(target, text).ok()) state.SkipWithError("write failed");
  }
}

// The engine and the bare tool in turns, so the machine's load drifts over both
// alike; counters give each one's mean and their ratio.
template <typename Engine, typename Bare, typename Undo>
void paired(benchmark::State& state, Engine engine_once, Bare bare_once, Undo undo) {
  using Clock = std::chrono::steady_clock;
  double engine_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string failed = engine_once();
    auto t1 = Clock::now();
    undo(true);
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    auto t2 = Clock::now();
    bool ok = bare_once();
    auto t3 = Clock::now();
    undo(false);
    if (!ok) return state.SkipWithError("qemu-img failed");
    engine_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t3 - t2).count();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_s / n * 1000;
  state.counters["bare_ms"] = bare_s / n * 1000;
  state.counters["ratio"] = bare_s > 0 ? engine_s / bare_s : 0;
}

// Snapshot create: the job from its POST to "done" vs qemu-img snapshot -c.
void BM_SnapshotCreate(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  paired(
      state, [&] { return b.job("POST", "api/vms/box/snapshots", R"({"tag":"pair"})"); },
      [&] { return run_quietly({"qemu-img", "snapshot", "-c", "pair", b.disk.string()}) == 0; },
      [&](bool engine) {
        if (engine) b.job("DELETE", "api/vms/box/snapshots/pair", "");
        else run_quietly({"qemu-img", "snapshot", "-d", "pair", b.disk.string()});
      });
}

// Full clone: the job from its POST to "done" vs qemu-img convert of the same disk.
void BM_FullClone(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  fs::path target = b.root.path / "pair-copy.qcow2";
  std::string made;
  paired(
      state,
      [&]() -> std::string {
        json j = b.engine->post("api/vms/box/clone", R"({"name":"Copy","link":false})").json();
        std::string id = j.value("id", "");
        json done;
        while (true) {
          done = b.engine->get("api/jobs/" + id).json();
          std::string st = done.value("state", "");
          if (st != "queued" && st != "running") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done.value("state", "") != "done") return done.dump();
        made = done["result"].value("id", "");
        return "";
      },
      [&] { return run_quietly({"qemu-img", "convert", "-f", "qcow2", "-O", "qcow2", b.disk.string(), target.string()}) == 0; },
      [&](bool engine) {
        if (engine && !made.empty()) b.engine->del("api/vms/" + made + "?files=delete");
        if (!engine) fs::remove(target);
      });
}

void BM_CachedCaps(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  if (b.engine->get("api/caps/sys-x86_64").status != 200) return state.SkipWithError("no caps");
  for (auto _ : state) {
    auto r = b.engine->get("api/caps/sys-x86_64");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
  }
}

}  // namespace

BENCHMARK(BM_PutConfig)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareConfigWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SnapshotCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FullClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_CachedCaps)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
