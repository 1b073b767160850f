// Start-up as a user meets it, and how its cost grows with the library. Each iteration
// starts, one after the other on the same display and in alternating order, the hello
// window (bench_hello_window: plain GTK 4 + libadwaita, the same window size) and the
// real `corrivan` program the way a user starts it: no engine runs and none is named,
// so it starts its own engine (the one beside it) and reads the library through it.
// Both get what a desktop session gives every program, a runtime folder of their own
// (XDG_RUNTIME_DIR); the "bare" runs give them none, as a bare session or one over SSH
// may not.
// The library holds 0, 100, 200 or 1000 stopped machines. Reported per library size,
// as medians of the iterations:
// - hello's first painted frame, from its spawn;
// - Corrivan's first painted frame, and "library shown": the first frame that draws a
//   machine tile (its "vCPUs" fact) or, for an empty library, the welcome; each from
//   its spawn and as a multiple of hello's first paint;
// - "settled": the last frame before the window stays still for a second, the frames
//   painted until then, also as a multiple of hello's first paint;
// - Corrivan's processor time until settled (user + system, all its threads; not the
//   engine's) and, against the empty library, the time each machine adds;
// - both programs' peak resident size, and Corrivan's above hello's;
// - the longest main-loop stall from the first frame to settled (the probe's 2 ms
//   high-priority timer running late), over all iterations;
// - min / median / max of settled as a multiple of hello's first paint in the same
//   iteration, and of the longest stall; the load average over the run.
// Corrivan's frames are seen through the frame probe (real_program.hpp), so nothing of
// the benchmark is built into the program. After each iteration the program, its
// engine and anything else it started are stopped.
// Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- taskset -c 4-7 build/bin/bench_startup
//
// Goals: library shown ≤ 1.3 × hello's first paint with an empty library and with 200
// machines; with 1000 machines settled ≤ 2 × hello's first paint, processor time per
// machine no higher than at 100, peak RSS ≤ hello + 60 MiB; no stall over 50 ms; with
// 200 and with 1000 machines settled ≤ 2 × hello's first paint in a session or without.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/daemon/engine_fixture.hpp"
#include "real_program.hpp"
#include "session_environment.hpp"
#include "spawned_run.hpp"
#include "spread.hpp"

namespace {

using namespace cvtest;

constexpr auto kQuiet = std::chrono::seconds(1);

struct HelloRun {
  double first_paint_ms = -1, rss_mib = 0;
};

// What both programs are started with: the root's folders, with or without a session's
// runtime folder.
std::map<std::string, std::string> start_environment(const EngineRoot& root, bool session) {
  std::map<std::string, std::string> env = root_environment(root);
  if (session) {
    for (const auto& [k, v] : cvbench::session_environment(root)) env[k] = v;
  } else {
    env["XDG_RUNTIME_DIR"] = "";  // removed: run_program passes on its own environment's otherwise
  }
  return env;
}

// The hello window prints its first frame's time and leaves.
HelloRun run_hello(const EngineRoot& root, bool session) {
  const cvbench::Run r =
      cvbench::run_program(std::string(CORRIVAN_BIN_DIR) + "/bench_hello_window", {}, start_environment(root, session));
  HelloRun run;
  if (!r.ok) return run;
  run.first_paint_ms = cvbench::since_spawn_ms(r, "first-paint");
  const auto rss = r.values.find("max-rss-kib");
  if (rss != r.values.end()) run.rss_mib = static_cast<double>(rss->second) / 1024;
  return run;
}

struct OurRun {
  double first_paint_ms = -1, shown_ms = -1, settled_ms = -1, max_stall_ms = 0, rss_mib = 0, cpu_ms = 0;
  int frames = 0;
};

// The real program until its window has been still for a second after the library showed.
OurRun run_ours(const EngineRoot& root, bool session) {
  OurRun run;
  cvbench::RealAppOptions options;
  options.probe_texts = {"vCPUs", "Welcome to Corrivan"};
  options.stall_probe_ms = 120000;
  if (session) options.env = cvbench::session_environment(root);
  cvbench::RealApp app(root, options);
  if (!app.started()) return run;
  // A run that fails shows why: the end of what the program wrote.
  auto failed = [&](const char* what) {
    const std::string log = cvtest::read_text_file(app.log_path());
    std::fprintf(stderr, "%s; the program wrote:\n%s\n", what, log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    return run;
  };
  auto shown = app.wait_probe([](const cvbench::ProbeLine& l) { return l.kind == "shown"; }, 120s);
  if (!shown) return failed("the library never showed");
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
  if (!last_paint) return failed("the window never came still");
  // Read while the window is still: a quiet second adds next to nothing.
  run.cpu_ms = app.cpu_seconds() * 1000;
  run.rss_mib = static_cast<double>(app.peak_rss_kib()) / 1024;
  const long long spawned = app.spawned_ns();
  for (const auto& l : app.probe()) {
    if (l.kind == "paint" && l.at <= last_paint) {
      ++run.frames;
      if (run.first_paint_ms < 0) run.first_paint_ms = static_cast<double>(l.at - spawned) / 1e6;
    }
    if (l.kind == "stall" && l.at <= last_paint)
      run.max_stall_ms = std::max(run.max_stall_ms, static_cast<double>(l.late_ns) / 1e6);
  }
  run.shown_ms = static_cast<double>(shown->at - spawned) / 1e6;
  run.settled_ms = static_cast<double>(last_paint - spawned) / 1e6;
  return run;
}

// The empty library's processor time, for the per-machine figure of the others.
double g_empty_cpu_ms = -1;

void BM_Startup(benchmark::State& state) {
  const int machines = static_cast<int>(state.range(0));
  const bool session = state.range(1) != 0;
  const cvbench::LoadAverage load;
  EngineRoot root;
  for (int i = 0; i < machines; ++i) {
    char id[16], uuid[40];
    std::snprintf(id, sizeof id, "vm-%04d", i);
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    write_machine(root, id, tiny_machine("Machine " + std::to_string(i), uuid));
  }
  std::vector<double> hello_ms, first_ms, shown_ms, settled_ms, stall_ms, hello_rss, our_rss, frames, cpu_ms,
      settled_x;
  int iteration = 0;
  for (auto _ : state) {
    // Alternated, so that what else the machine does falls on both sides alike.
    HelloRun h;
    OurRun c;
    if (iteration++ % 2 == 0) {
      h = run_hello(root, session);
      c = run_ours(root, session);
    } else {
      c = run_ours(root, session);
      h = run_hello(root, session);
    }
    if (h.first_paint_ms < 0 || c.settled_ms < 0) {
      std::fprintf(stderr, "hello first paint %.0f ms; ours: first paint %.0f ms, shown %.0f ms\n", h.first_paint_ms,
                   c.first_paint_ms, c.shown_ms);
      state.SkipWithError("a program did not show its window");
      break;
    }
    hello_ms.push_back(h.first_paint_ms);
    first_ms.push_back(c.first_paint_ms);
    shown_ms.push_back(c.shown_ms);
    settled_ms.push_back(c.settled_ms);
    stall_ms.push_back(c.max_stall_ms);
    hello_rss.push_back(h.rss_mib);
    our_rss.push_back(c.rss_mib);
    frames.push_back(c.frames);
    cpu_ms.push_back(c.cpu_ms);
    settled_x.push_back(c.settled_ms / h.first_paint_ms);
    std::fprintf(stderr, "%d machines%s: hello %.0f ms; first paint %.0f ms, shown %.0f ms, settled %.0f ms (%.2f x), "
                 "longest stall %.0f ms\n", machines, session ? "" : " (bare)", h.first_paint_ms, c.first_paint_ms,
                 c.shown_ms, c.settled_ms, c.settled_ms / h.first_paint_ms, c.max_stall_ms);
    state.SetIterationTime(c.shown_ms / 1000);
  }
  using cvbench::median;
  const double hello_first = median(hello_ms);
  const auto times_hello = [hello_first](double ms) { return hello_first > 0 ? ms / hello_first : 0; };
  const double cpu = median(cpu_ms);
  if (machines == 0) g_empty_cpu_ms = cpu;
  state.counters["hello_first_paint_ms"] = hello_first;
  state.counters["first_paint_ms"] = median(first_ms);
  state.counters["library_shown_ms"] = median(shown_ms);
  state.counters["settled_ms"] = median(settled_ms);
  state.counters["first_paint_x_hello"] = times_hello(median(first_ms));
  state.counters["library_shown_x_hello"] = times_hello(median(shown_ms));
  state.counters["settled_x_hello"] = times_hello(median(settled_ms));
  state.counters["max_stall_ms"] = stall_ms.empty() ? 0 : *std::max_element(stall_ms.begin(), stall_ms.end());
  state.counters["frames"] = median(frames);
  state.counters["cpu_ms"] = cpu;
  if (machines > 0 && g_empty_cpu_ms >= 0) state.counters["cpu_ms_per_machine"] = (cpu - g_empty_cpu_ms) / machines;
  state.counters["hello_rss_mib"] = median(hello_rss);
  state.counters["rss_mib"] = median(our_rss);
  state.counters["rss_over_hello_mib"] = median(our_rss) - median(hello_rss);
  cvbench::add_spread(state, "settled_x_hello", settled_x);
  cvbench::add_spread(state, "stall_ms", stall_ms);
  load.report(state);
}
// The empty library first: the others' per-machine time is counted from it. Then the
// large libraries without a session's runtime folder.
BENCHMARK(BM_Startup)
    ->ArgNames({"machines", "session"})
    ->Args({0, 1})
    ->Args({100, 1})
    ->Args({200, 1})
    ->Args({1000, 1})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
