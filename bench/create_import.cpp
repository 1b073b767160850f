// The engine's own cost in creation and the import scan, each against the bare
// work it wraps, in the same run and taken in turns:
//  - creating a machine from a 1 GiB qcow2 (POST api/vms to "done") vs
//    `qemu-img convert -O qcow2` of it (goal ratio ≤ 1.1), the job followed on the
//    event stream;
//  - GET api/import/scan over 2,000 folders vs `find` of them to depth 2
//    (goal ratio ≤ 3). The scan's 10 s cache is dropped between turns by an
//    import, outside the timed part.
// Which side goes first alternates; the engine is stopped when the benchmark ends.
// Wall times on a disk that other work writes to swing by several times from one turn
// to the next, so each figure comes as a mean and a median, and with the processor
// time each side used (the engine's own and its qemu-img's, against the bare tool's),
// which the disk does not blur.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "raw_http.hpp"
#include "reference_servers.hpp"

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
  // POSTs and follows the job on the event stream, as the application does (asking
  // for it again and again would load the engine while it works); "" when done, else
  // what went wrong.
  std::string job(const std::string& path, const std::string& body, std::string* made) {
    auto events = engine->open_websocket("api/events");
    if (!events->read_text()) return "no event stream";
    json j = engine->post(path, body).json();
    std::string id = j.value("id", "");
    if (id.empty()) return j.dump();
    while (auto text = events->read_text(120s)) {
      json e = json::parse(*text, nullptr, false);
      if (!e.is_object() || e.value("type", "") != "job" || e["job"].value("id", "") != id) continue;
      const std::string st = e["job"].value("state", "");
      if (st == "done") {
        *made = e["job"]["result"].value("id", "");
        return "";
      }
      if (st != "queued" && st != "running") return e.dump();
    }
    return "the job's end never came";
  }
  EngineRoot root;
  fs::path image, vms;
  std::unique_ptr<EngineProcess> engine;
  bool ready = false;
};

// Made on first use; the engine and the root go at the end of main, so the engine does
// not outlive the benchmark.
Bench* g_bench = nullptr;
Bench& bench() {
  if (!g_bench) g_bench = new Bench();
  return *g_bench;
}

// Processor seconds of the children this process has waited for: the bare tools.
double waited_children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The engine and the bare tool in turns; counters give each one's mean, median and
// processor time, and their ratios. Each turn starts with nothing left to write back
// from the one before (`between` and sync are outside the timed parts): a copy that
// lands on another's writeback measures the disk, not the engine.
// Which side goes first alternates too.
template <typename Engine, typename Bare, typename Between>
void paired(benchmark::State& state, pid_t engine_pid, Engine engine_once, Bare bare_once, Between between) {
  const fs::path engine_stat = "/proc/" + std::to_string(engine_pid) + "/stat";
  std::vector<double> engine_s, bare_s;
  double engine_cpu = 0, bare_cpu = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool engine = (side == 0) == (turn % 2 == 0);
      const double cpu0 = engine ? bench::own_cpu_seconds(engine_stat, nullptr, true) : waited_children_cpu_seconds();
      const auto t0 = Clock::now();
      std::string failed = engine ? engine_once() : (bare_once() ? "" : "the bare tool failed");
      const auto t1 = Clock::now();
      const double cpu = (engine ? bench::own_cpu_seconds(engine_stat, nullptr, true) : waited_children_cpu_seconds()) - cpu0;
      between(engine);
      ::sync();
      if (!failed.empty()) return state.SkipWithError(failed.c_str());
      (engine ? engine_s : bare_s).push_back(std::chrono::duration<double>(t1 - t0).count());
      (engine ? engine_cpu : bare_cpu) += cpu;
    }
    ++turn;
  }
  const auto n = static_cast<double>(state.iterations());
  double engine_sum = 0, bare_sum = 0;
  for (double x : engine_s) engine_sum += x;
  for (double x : bare_s) bare_sum += x;
  const double engine_median = bench::percentile(engine_s, 0.5), bare_median = bench::percentile(bare_s, 0.5);
  state.counters["engine_ms"] = engine_sum / n * 1000;
  state.counters["bare_ms"] = bare_sum / n * 1000;
  state.counters["ratio"] = bare_sum > 0 ? engine_sum / bare_sum : 0;
  state.counters["engine_median_ms"] = engine_median * 1000;
  state.counters["bare_median_ms"] = bare_median * 1000;
  state.counters["median_ratio"] = bare_median > 0 ? engine_median / bare_median : 0;
  state.counters["engine_cpu_ms"] = engine_cpu / n * 1000;
  state.counters["bare_cpu_ms"] = bare_cpu / n * 1000;
  state.counters["cpu_ratio"] = bare_cpu > 0 ? engine_cpu / bare_cpu : 0;
  for (std::size_t i = 0; i < engine_s.size(); ++i)
    std::fprintf(stderr, "turn %zu: engine %.0f ms, bare %.0f ms\n", i + 1, engine_s[i] * 1000, bare_s[i] * 1000);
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
      state, b.engine->pid(), [&] { return b.job("api/vms", req.dump(), &made); },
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
  // A client lighter than the engine, so the time is the scan's; the reply is checked
  // outside the timed part.
  bench::RawHttp scan(b.engine->port(), "api/import/scan", b.engine->token());
  scan.keep_body = true;
  int status = 0;
  paired(
      state, b.engine->pid(),
      [&]() -> std::string {
        status = scan.get();
        return status == 200 ? "" : "scan: status " + std::to_string(status);
      },
      [&] { return run_quietly({"find", b.vms.string(), "-maxdepth", "2"}) == 0; },
      [&](bool engine) {
        if (!engine) return;
        const json list = json::parse(scan.body(), nullptr, false);
        if (!list.is_array() || list.size() != 1000) std::fprintf(stderr, "scan: %s\n", scan.body().substr(0, 200).c_str());
        // An import drops the scan's cache, so every turn walks the folders.
        json made = b.engine->post("api/vms/import-config", tiny.dump()).json();
        b.engine->del("api/vms/" + made.value("id", "") + "?files=delete");
      });
}

}  // namespace

BENCHMARK(BM_CreateFromImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_ImportScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_bench;
  return 0;
}
