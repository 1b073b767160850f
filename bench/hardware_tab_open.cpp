// Opening the Hardware tab as a user does, in the real program started as a user starts
// it: the library holds one stopped machine with 10 disks; the benchmark clicks the
// machine in the sidebar, waits for its page to be still, then clicks the "Hardware"
// tab (real X pointer events through the X test extension), and goes back to the
// library afterwards, so each open builds the tab anew in the same process. Per open,
// from the click:
// - the first frame painted (the tab switcher's own response, the reference);
// - the first frame showing the tab's top section: the devices summary, which fills the
//   first screen (its title and its USB card);
// - "settled": the last frame before the window stays still for a second;
// - the longest main-loop stall from the click to settled (the frame probe's 2 ms
//   high-priority timer running late);
// - the program's processor time from the click to settled;
// - "complete": the last frame of the sections below the first screen, which the tab
//   builds once the window has been idle for two seconds, and the longest stall then.
// Reported as min / median / max over the opens, with the first and last open's
// processor time (growth over the opens) and the load average over the run. The
// toolkit's own transitions (the tab button's, about 200 ms from the click) paint
// frames too; a second run with animations off shows settled without them.
// CVBENCH_PROGRAM_DIR names another build's corrivan to time instead (the one before a
// change, say); CVBENCH_VERBOSE=1 prints each click.
// Run under a display, pinned:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- taskset -c 4-7 build/bin/bench_hardware_tab_open
//
// Goals: top sections ≤ 150 ms after the click, no stall over 50 ms, settled ≤ 300 ms,
// and no growth over 10 opens.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/daemon/engine_fixture.hpp"
#include "format/command_line.hpp"
#include "real_program.hpp"
#include "session_environment.hpp"
#include "spread.hpp"
#include "support/x_input.hpp"
#include "window_clicks.hpp"

namespace {

using namespace cvtest;
using nlohmann::json;

constexpr const char* kMachine = "Ten disks";
// The devices summary fills the first screen: its title and its USB card, the last
// but one (the "Add device…" tile may fall below the window's edge).
constexpr const char* kTopTitle = "Devices";
constexpr const char* kTopCard = "Nothing attached";
constexpr auto kQuiet = std::chrono::seconds(1);

bool write_ten_disk_machine(const EngineRoot& root) {
  json config = tiny_machine(kMachine, "00000000-0000-4000-8000-0000000010d1");
  config["machine"] = "q35";
  config["disks"] = json::array();
  for (int i = 0; i < 10; ++i) {
    const auto file = root.path / ("disk" + std::to_string(i) + ".qcow2");
    if (run_quietly({"qemu-img", "create", "-q", "-f", "qcow2", file.string(), "16M"}) != 0) return false;
    config["disks"].push_back({{"file", file.string()}, {"format", "qcow2"}, {"bus", i % 4 ? "virtio" : "sata"}});
  }
  write_machine(root, "ten-disks", config);
  return true;
}

struct Open {
  double first_paint_ms = -1, top_ms = -1, settled_ms = -1, max_stall_ms = 0, cpu_ms = 0;
  double complete_ms = -1, background_stall_ms = 0;  // the rest, built once the window is idle
};

// One open: the machine's page from the library, then the tab; empty on a failure.
std::optional<Open> open_once(cvbench::RealApp& app, cvbench::XInput& x) {
  if (!cvbench::navigate(app, x, kMachine, "Hardware")) {
    std::fprintf(stderr, "the machine's page never showed\n");
    return std::nullopt;
  }
  auto tab = app.where("Hardware", std::chrono::seconds(10));
  if (!tab) return std::nullopt;
  app.ask("watch " + std::string(kTopTitle));
  app.ask("watch " + std::string(kTopCard));
  const double cpu0 = app.cpu_seconds();
  x.click(tab->x + tab->width / 2, tab->y + tab->height / 2);
  const long long clicked = cvbench::monotonic_ns();
  long long top = 0;
  for (const char* text : {kTopTitle, kTopCard}) {
    auto seen = app.seen(text, clicked, std::chrono::seconds(60));
    if (!seen) {
      std::fprintf(stderr, "the tab never showed \"%s\"\n", text);
      return std::nullopt;
    }
    top = std::max(top, seen->at);
  }
  const long long settled = app.wait_still(kQuiet, std::chrono::seconds(60));
  if (!settled) return std::nullopt;
  Open open;
  open.cpu_ms = (app.cpu_seconds() - cpu0) * 1000;
  for (const auto& l : app.probe()) {
    if (l.at < clicked || l.at > settled) continue;
    if (l.kind == "paint" && open.first_paint_ms < 0) open.first_paint_ms = static_cast<double>(l.at - clicked) / 1e6;
    if (l.kind == "stall") open.max_stall_ms = std::max(open.max_stall_ms, static_cast<double>(l.late_ns) / 1e6);
  }
  if (std::getenv("CVBENCH_VERBOSE")) {
    // The open's frames and stalls, from the click.
    std::fprintf(stderr, "  clicked at %lld\n", clicked);
    for (const auto& l : app.probe())
      if (l.at >= clicked && l.at <= settled && (l.kind == "paint" || l.kind == "stall"))
        std::fprintf(stderr, "  %7.1f ms %s%s\n", static_cast<double>(l.at - clicked) / 1e6, l.kind.c_str(),
                     l.kind == "stall" ? (" " + std::to_string(l.late_ns / 1000000) + " ms").c_str() : "");
  }
  open.top_ms = static_cast<double>(top - clicked) / 1e6;
  open.settled_ms = static_cast<double>(settled - clicked) / 1e6;
  // The sections below the first screen are built once the window has been idle for
  // two seconds: the last frame of that, and its longest stall.
  const long long complete = app.wait_still(std::chrono::seconds(3), std::chrono::seconds(60));
  if (!complete) return std::nullopt;
  open.complete_ms = static_cast<double>(complete - clicked) / 1e6;
  for (const auto& l : app.probe())
    if (l.kind == "stall" && l.at > settled && l.at <= complete)
      open.background_stall_ms = std::max(open.background_stall_ms, static_cast<double>(l.late_ns) / 1e6);
  // Back to the library: the machine page and its tab are let go.
  if (!cvbench::navigate(app, x, "Virtual machines", "New virtual machine")) return std::nullopt;
  return open;
}

void BM_HardwareTabOpen(benchmark::State& state) {
  cvbench::XInput x;
  if (!x.ok()) return state.SkipWithError("no X display (run under xvfb-run)");
  EngineRoot root;
  if (!write_ten_disk_machine(root)) return state.SkipWithError("qemu-img failed");
  if (!state.range(0)) {
    fs::create_directories(root.config_home() / "gtk-4.0");
    std::ofstream(root.config_home() / "gtk-4.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  }
  const cvbench::LoadAverage load;
  cvbench::RealAppOptions options;
  options.probe_texts = {kMachine};
  options.stall_probe_ms = 30 * 60 * 1000;
  options.env = cvbench::session_environment(root);
  cvbench::RealApp app(root, options);
  if (!app.started() || !app.wait_probe([](const cvbench::ProbeLine& l) { return l.kind == "shown"; }, 120s))
    return state.SkipWithError("the program did not show the machine");
  if (!app.wait_still(kQuiet, std::chrono::seconds(60))) return state.SkipWithError("the window never came still");
  std::vector<Open> opens;
  for (auto _ : state) {
    auto open = open_once(app, x);
    if (!open) return state.SkipWithError("an open did not complete");
    opens.push_back(*open);
    state.SetIterationTime(open->settled_ms / 1000);
  }
  std::vector<double> first, top, settled, stall, cpu, complete, background_stall;
  for (std::size_t i = 0; i < opens.size(); ++i) {
    const Open& o = opens[i];
    std::fprintf(stderr, "open %zu: first frame %.0f ms, top sections %.0f ms, settled %.0f ms, longest stall %.0f ms, "
                 "processor %.0f ms; the rest built by %.0f ms, longest stall meanwhile %.0f ms\n", i + 1,
                 o.first_paint_ms, o.top_ms, o.settled_ms, o.max_stall_ms, o.cpu_ms, o.complete_ms,
                 o.background_stall_ms);
    first.push_back(o.first_paint_ms);
    top.push_back(o.top_ms);
    settled.push_back(o.settled_ms);
    stall.push_back(o.max_stall_ms);
    cpu.push_back(o.cpu_ms);
    complete.push_back(o.complete_ms);
    background_stall.push_back(o.background_stall_ms);
  }
  cvbench::add_spread(state, "first_frame_ms", first);
  cvbench::add_spread(state, "top_sections_ms", top);
  cvbench::add_spread(state, "settled_ms", settled);
  cvbench::add_spread(state, "stall_ms", stall);
  cvbench::add_spread(state, "cpu_ms", cpu);
  cvbench::add_spread(state, "complete_ms", complete);
  cvbench::add_spread(state, "background_stall_ms", background_stall);
  if (!cpu.empty()) {
    state.counters["cpu_first_open_ms"] = cpu.front();
    state.counters["cpu_last_open_ms"] = cpu.back();
  }
  load.report(state);
}
// As a user has it, then with the toolkit's animations off (gtk-enable-animations in the
// root's GTK settings): the tab switcher's own transitions then no longer paint frames
// after the tab is built, and settled is the tab's own work.
BENCHMARK(BM_HardwareTabOpen)
    ->ArgName("animations")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
