// Start-up as a user meets it, against a reference. Each iteration starts, one after
// the other on the same display, the hello window (bench_hello_window: plain GTK 4 +
// libadwaita, the same window size) and then the real `corrivan` program the way a
// user starts it: no engine runs and none is named, so it starts its own engine (the
// one beside it) and reads the library through it. Times from each spawn to
// - the hello window's first painted frame;
// - Corrivan's first painted frame;
// - the library shown: the first frame that draws a machine tile (its "vCPUs" fact) or,
//   for an empty library, the welcome;
// - settled: the last frame before the window stays still for a second.
// Also the longest main-loop stall from the first frame to settled, and both programs'
// peak resident size. Corrivan's frames are seen through the frame probe
// (real_program.hpp), so nothing of the benchmark is built into the program. After each
// iteration the program, its engine and anything else it started are stopped.
// Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bin/bench_startup
//
// Goals: library shown ≤ 1.3 × hello's first paint (empty library), ≤ 1.6 × (200
// machines); no stall over 50 ms.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/daemon/engine_fixture.hpp"
#include "real_program.hpp"
#include "spawned_run.hpp"

namespace {

using namespace cvtest;

constexpr auto kQuiet = std::chrono::seconds(1);

struct HelloRun {
  long long spawned = 0, first_paint = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// The hello window prints its first frame's time and leaves.
HelloRun run_hello(const EngineRoot& root) {
  const cvbench::Run r =
      cvbench::run_program(std::string(CORRIVAN_BIN_DIR) + "/bench_hello_window", {}, root_environment(root));
  const auto value = [&r](const char* key) {
    const auto it = r.values.find(key);
    return it == r.values.end() ? 0LL : it->second;
  };
  HelloRun run;
  run.spawned = r.spawned;
  run.first_paint = value("first-paint");
  run.max_rss_kib = static_cast<long>(value("max-rss-kib"));
  run.ok = r.ok && run.first_paint > 0;
  return run;
}

struct OurRun {
  double first_paint_ms = -1, shown_ms = -1, settled_ms = -1, max_stall_ms = 0, rss_mib = 0;
  int frames = 0;
};

// The real program until its window has been still for a second after the library showed.
OurRun run_ours(const EngineRoot& root) {
  OurRun run;
  cvbench::RealAppOptions options;
  options.probe_texts = {"vCPUs", "Welcome to Corrivan"};
  options.stall_probe_ms = 120000;
  cvbench::RealApp app(root, options);
  if (!app.started()) return run;
  auto shown = app.wait_probe([](const cvbench::ProbeLine& l) { return l.kind == "shown"; }, 120s);
  if (!shown) return run;
  // Settled: no frame for a second.
  const auto end = std::chrono::steady_clock::now() + 120s;
  long long last_paint = 0;
  while (std::chrono::steady_clock::now() < end) {
    long long latest = 0;
    for (const auto& l : app.probe())
      if (l.kind == "paint") latest = std::max(latest, l.at);
    if (latest > 0 && cvbench::monotonic_ns() - latest > std::chrono::nanoseconds(kQuiet).count()) {
      last_paint = latest;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!last_paint) return run;
  const long long spawned = app.spawned_ns();
  for (const auto& l : app.probe()) {
    if (l.kind == "paint") {
      ++run.frames;
      if (run.first_paint_ms < 0) run.first_paint_ms = static_cast<double>(l.at - spawned) / 1e6;
    }
    if (l.kind == "stall" && l.at <= last_paint)
      run.max_stall_ms = std::max(run.max_stall_ms, static_cast<double>(l.late_ns) / 1e6);
  }
  run.shown_ms = static_cast<double>(shown->at - spawned) / 1e6;
  run.settled_ms = static_cast<double>(last_paint - spawned) / 1e6;
  run.rss_mib = static_cast<double>(app.peak_rss_kib()) / 1024;
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Startup(benchmark::State& state) {
  const int machines = static_cast<int>(state.range(0));
  EngineRoot root;
  for (int i = 0; i < machines; ++i) {
    char id[16], uuid[40];
    std::snprintf(id, sizeof id, "vm-%03d", i);
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    write_machine(root, id, tiny_machine("Machine " + std::to_string(i), uuid));
  }
  std::vector<double> hello_ms, first_ms, shown_ms, settled_ms, stall_ms, hello_rss, our_rss, frames;
  for (auto _ : state) {
    const HelloRun h = run_hello(root);
    const OurRun c = run_ours(root);
    if (!h.ok || c.settled_ms < 0) {
      std::fprintf(stderr, "hello ok %d; ours: first paint %.0f ms, shown %.0f ms\n", h.ok, c.first_paint_ms,
                   c.shown_ms);
      state.SkipWithError("a program did not show its window");
      break;
    }
    hello_ms.push_back(static_cast<double>(h.first_paint - h.spawned) / 1e6);
    first_ms.push_back(c.first_paint_ms);
    shown_ms.push_back(c.shown_ms);
    settled_ms.push_back(c.settled_ms);
    stall_ms.push_back(c.max_stall_ms);
    hello_rss.push_back(static_cast<double>(h.max_rss_kib) / 1024);
    our_rss.push_back(c.rss_mib);
    frames.push_back(c.frames);
    state.SetIterationTime(c.shown_ms / 1000);
  }
  const double hello_first = median(hello_ms);
  state.counters["hello_first_paint_ms"] = hello_first;
  state.counters["first_paint_ms"] = median(first_ms);
  state.counters["library_shown_ms"] = median(shown_ms);
  state.counters["settled_ms"] = median(settled_ms);
  state.counters["first_paint_x_hello"] = hello_first > 0 ? median(first_ms) / hello_first : 0;
  state.counters["library_shown_x_hello"] = hello_first > 0 ? median(shown_ms) / hello_first : 0;
  state.counters["settled_x_hello"] = hello_first > 0 ? median(settled_ms) / hello_first : 0;
  state.counters["max_stall_ms"] = stall_ms.empty() ? 0 : *std::max_element(stall_ms.begin(), stall_ms.end());
  state.counters["frames"] = median(frames);
  state.counters["hello_rss_mib"] = median(hello_rss);
  state.counters["rss_mib"] = median(our_rss);
}
BENCHMARK(BM_Startup)->Arg(0)->Arg(200)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
