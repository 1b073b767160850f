// The engine's own cost in creation and the import scan, each against the bare
// work it wraps, in the same run and taken in turns:
//  - creating a machine from a 1 GiB qcow2 (POST api/vms to "done") vs
//    `qemu-img convert -O qcow2` of it (goal ratio ≤ 1.1);
//  - GET api/import/scan over 2,000 folders vs `find` of them to depth 2
//    (goal ratio ≤ 3). The scan's 10 s cache is dropped between turns by an
//    import, outside the timed part.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "../tests/daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Bench {
  Bench() {
    image = root.home() / "big.qcow2";
    run_quietly({"qemu-img", "create", "-q", "-f", "qcow2", image.string(), "2G"});
    run_quietly({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1G", image.string()});
    // Its gigabyte reaches the disk now, not during the first timed copy.
    ::sync();
    // 2,000 folders two levels down: machine folders, script folders and plain ones.
    vms = root.home() / "VMs";
    for (int g = 0; g < 20; ++g)
      for (int i = 0; i < 100; ++i) {
        fs::path dir = vms / ("group-" + std::to_string(g)) / ("vm-" + std::to_string(i));
        fs::create_directories(dir);
        if (i % 4 == 0) {
          json c = tiny_machine("VM " + std::to_string(g) + "-" + std::to_string(i), "");
          c["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}}};
          std::ofstream(dir / "config.json") << c.dump();
        } else if (i % 4 == 1) {
          std::ofstream(dir / "start.sh") << "#!/bin/sh\nqemu-system-x86_64 -name vm -m 1G -hda disk.img\n";
        } else {
          std::ofstream(dir / "notes.txt") << "nothing here\n";
        }
      }
    engine = std::make_unique<EngineProcess>(root);
    ready = engine->wait_ready();
  }
  // POSTs and waits for the job's end; "" when done, else what went wrong.
  std::string job(const std::string& path, const std::string& body, std::string* made) {
    json j = engine->post(path, body).json();
    std::string id = j.value("id", "");
    if (id.empty()) return j.dump();
    while (true) {
      j = engine->get("api/jobs/" + id).json();
      std::string st = j.value("state", "");
      if (st == "done") {
        *made = j["result"].value("id", "");
        return "";
      }
      if (st != "queued" && st != "running") return j.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EngineRoot root;
  fs::path image, vms;
  std::unique_ptr<EngineProcess> engine;
  bool ready = false;
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

// The engine and the bare tool in turns; counters give each one's mean and their ratio.
// Each turn starts with nothing left to write back from the one before (`between` and
// sync are outside the timed parts): a copy that lands on another's writeback measures
// the disk, not the engine.
template <typename Engine, typename Bare, typename Between>
void paired(benchmark::State& state, Engine engine_once, Bare bare_once, Between between) {
  double engine_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string failed = engine_once();
    auto t1 = Clock::now();
    between(true);
    ::sync();
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    auto t2 = Clock::now();
    bool ok = bare_once();
    auto t3 = Clock::now();
    between(false);
    ::sync();
    if (!ok) return state.SkipWithError("the bare tool failed");
    engine_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t3 - t2).count();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_s / n * 1000;
  state.counters["bare_ms"] = bare_s / n * 1000;
  state.counters["ratio"] = bare_s > 0 ? engine_s / bare_s : 0;
}

void BM_CreateFromImage(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  const json req = {{"template", "disk-image"},
                    {"name", "Bench copy"},
                    {"values", {{"image", b.image.string()}, {"copy", true}, {"uefi", false}, {"disk_bus", "virtio"}}},
                    {"memory_mib", 256},
                    {"vcpus", 1},
                    {"disk_gib", 0}};
  // QEMU's caps are probed once and kept: the preview does it before the first turn.
  b.engine->post("api/vms/preview", req.dump());
  const fs::path target = b.root.path / "bare-copy.qcow2";
  std::string made;
  paired(
      state, [&] { return b.job("api/vms", req.dump(), &made); },
      [&] { return run_quietly({"qemu-img", "convert", "-f", "qcow2", "-O", "qcow2", b.image.string(), target.string()}) == 0; },
      [&](bool engine) {
        if (engine && !made.empty()) b.engine->del("api/vms/" + made + "?files=delete");
        if (!engine) fs::remove(target);
      });
}

void BM_ImportScan(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ready) return state.SkipWithError("engine did not start");
  const json tiny = {{"config", tiny_machine("Scan breaker", "")}};
  paired(
      state,
      [&]() -> std::string {
        auto r = b.engine->get("api/import/scan");
        json list = r.json();
        return r.status == 200 && list.is_array() && list.size() == 1000 ? "" : "scan: " + r.body.substr(0, 200);
      },
      [&] { return run_quietly({"find", b.vms.string(), "-maxdepth", "2"}) == 0; },
      [&](bool engine) {
        if (!engine) return;
        // An import drops the scan's cache, so every turn walks the folders.
        json made = b.engine->post("api/vms/import-config", tiny.dump()).json();
        b.engine->del("api/vms/" + made.value("id", "") + "?files=delete");
      });
}

}  // namespace

BENCHMARK(BM_CreateFromImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
