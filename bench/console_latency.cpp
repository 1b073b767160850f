// The console's picture against a direct VNC viewer on the same QEMU display, as a user
// sees both: the real program, started as a user starts it, shows a running machine's
// Console tab (UEFI GRUB's menu under TCG, from bench/guest_menu.hpp), and TigerVNC's
// viewer, beside it on the same X screen, is connected to the same QEMU's VNC socket as a
// second, shared client. For each of many keys (Down and Up in turn, moving the menu's
// highlight), typed through the X test extension into one window or the other in turn,
// both windows' pixels are read off the screen about 2,000 times a second (a column
// through the menu in each), and the time each first changes is taken. QEMU sends the
// same update to both clients at once, so the difference is what each client takes from
// the update to the frame on screen: for the program, the engine's bridge, the WebSocket,
// the console thread, the hand-over to the main loop, the scaled paint and the frame.
// Reported: how far the program's change comes after the viewer's, p50 / p95 / min / max
// in milliseconds, by which window the key went to and overall; each side's change from
// the key; the load average over the run.
// Needs grub-mkrescue and xtigervncviewer (bench/setup.sh). Run under a display wide
// enough for both windows, pinned:
//   xvfb-run -a -s "-screen 0 2200x1000x24" dbus-run-session -- taskset -c 4-7 build/bin/bench_console_latency
//
// CVBENCH_VERBOSE=1 prints each key with the program's frames around it.
//
// Goal: p50 ≤ 4 ms and p95 ≤ 8 ms behind the direct viewer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/daemon/engine_fixture.hpp"
#include "guest_menu.hpp"
#include "real_program.hpp"
#include "reference_servers.hpp"
#include "session_environment.hpp"
#include "spread.hpp"
#include "support/x_input.hpp"
#include "window_clicks.hpp"
#include "vm/runtime_dir.hpp"

namespace {

using namespace cvtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kMachine = "Menu console";
constexpr const char* kMachineId = "menu-console";
constexpr int kViewerX = 1200;
constexpr int kKeys = 120;

bool blue(std::uint32_t pixel) {
  const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return b > 100 && r < 60 && g < 60;
}

// A column of one window's picture of the guest's screen.
struct Strip {
  int x = 0, y = 0, height = 0;
  Window window = 0;
};

// The guest's menu in [from, to) of the X screen's width: the widest blue span of the
// rows looked at, then the blue extent of its middle column.
std::optional<Strip> find_screen(cvbench::XInput& x, int from, int to, int screen_height) {
  int left = -1, right = -1;
  for (int y = 0; y < screen_height; y += 10) {
    const std::vector<std::uint32_t> row = x.pixels(from, y, to - from, 1);
    int l = -1, r = -1;
    for (int i = 0; i < static_cast<int>(row.size()); ++i)
      if (blue(row[static_cast<std::size_t>(i)])) {
        if (l < 0) l = i;
        r = i;
      }
    if (l >= 0 && r - l > right - left) {
      left = l;
      right = r;
    }
  }
  if (left < 0 || right - left < 100) return std::nullopt;
  Strip s;
  s.x = from + (left + right) / 2;
  const std::vector<std::uint32_t> column = x.pixels(s.x, 0, 1, screen_height);
  int top = -1, bottom = -1;
  for (int j = 0; j < static_cast<int>(column.size()); ++j)
    if (blue(column[static_cast<std::size_t>(j)])) {
      if (top < 0) top = j;
      bottom = j;
    }
  if (top < 0 || bottom - top < 100) return std::nullopt;
  s.y = top;
  s.height = bottom - top + 1;
  Window child = 0;
  int wx = 0, wy = 0;
  const Window root = DefaultRootWindow(x.display());
  XTranslateCoordinates(x.display(), root, root, s.x, s.y + s.height / 2, &wx, &wy, &child);
  s.window = child;
  return s;
}

std::vector<std::uint32_t> read_strip(cvbench::XInput& x, const Strip& s) { return x.pixels(s.x, s.y, 1, s.height); }

// Reads both strips until neither has changed for `quiet`.
bool wait_both_still(cvbench::XInput& x, const Strip& a, const Strip& b, std::chrono::milliseconds quiet) {
  auto last_a = read_strip(x, a), last_b = read_strip(x, b);
  auto since = Clock::now();
  const auto end = since + std::chrono::seconds(30);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto now_a = read_strip(x, a), now_b = read_strip(x, b);
    if (now_a != last_a || now_b != last_b) {
      last_a = std::move(now_a);
      last_b = std::move(now_b);
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

struct KeyRun {
  bool into_app = false;
  double app_ms = -1, viewer_ms = -1;  // from the key to each window's first change
  long long key_at = 0;
};

// One key into `target`; both windows are polled until both changed.
std::optional<KeyRun> one_key(cvbench::XInput& x, const Strip& app, const Strip& viewer, bool into_app,
                              unsigned long keysym) {
  XSetInputFocus(x.display(), into_app ? app.window : viewer.window, RevertToParent, CurrentTime);
  XSync(x.display(), False);
  if (!wait_both_still(x, app, viewer, std::chrono::milliseconds(300))) return std::nullopt;
  const auto before_app = read_strip(x, app), before_viewer = read_strip(x, viewer);
  const long long t0 = cvbench::monotonic_ns();
  x.key(keysym);
  KeyRun run;
  run.into_app = into_app;
  run.key_at = t0;
  const long long end = t0 + 3'000'000'000LL;
  while ((run.app_ms < 0 || run.viewer_ms < 0) && cvbench::monotonic_ns() < end) {
    // About 2,000 looks a second at each window, in turn.
    if (run.app_ms < 0 && read_strip(x, app) != before_app)
      run.app_ms = static_cast<double>(cvbench::monotonic_ns() - t0) / 1e6;
    if (run.viewer_ms < 0 && read_strip(x, viewer) != before_viewer)
      run.viewer_ms = static_cast<double>(cvbench::monotonic_ns() - t0) / 1e6;
    std::this_thread::sleep_for(std::chrono::microseconds(400));
  }
  if (run.app_ms < 0 || run.viewer_ms < 0) return std::nullopt;
  return run;
}

void BM_ConsoleBehindDirectViewer(benchmark::State& state) {
  cvbench::XInput x;
  if (!x.ok()) return state.SkipWithError("no X display (run under xvfb-run)");
  const int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
  const int screen_height = DisplayHeight(x.display(), DefaultScreen(x.display()));
  if (screen_width < 2000) return state.SkipWithError("the X screen is narrower than both windows (2200 x 1000)");
  EngineRoot root;
  const fs::path iso = cvbench::make_menu_iso(root.path / "menu");
  if (iso.empty()) return state.SkipWithError("grub-mkrescue failed (bench/setup.sh installs it)");
  json config = tiny_machine(kMachine, "00000000-0000-4000-8000-00000000c0c1");
  config["machine"] = "q35";
  config["memory_mib"] = 256;
  config["firmware"] = {{"kind", "uefi"}};
  config["cdroms"] = {{{"file", iso.string()}, {"bus", "sata"}}};
  write_machine(root, kMachineId, config);

  const cvbench::LoadAverage load;
  cvbench::RealAppOptions options;
  options.probe_texts = {kMachine};
  options.env = cvbench::session_environment(root);
  cvbench::RealApp app(root, options);
  if (!app.started() || !app.wait_probe([](const cvbench::ProbeLine& l) { return l.kind == "shown"; }, 120s))
    return state.SkipWithError("the program did not show the machine");
  // The machine's Console tab, then Start, as a user goes.
  const std::string vnc = cvd::runtime_paths(cvd::resolve_engine_paths(root.run_dir()), kMachineId).vnc_sock();
  if (!cvbench::navigate(app, x, kMachine, "Console") ||
      !cvbench::navigate(app, x, "Console", "The virtual machine isn't running") ||
      !cvbench::click_text(app, x, "Start") || !wait_until([&] { return fs::exists(vnc); }, 60s))
    return state.SkipWithError("the machine's console or its start never came");
  bench::Child viewer(bench::spawn({"xtigervncviewer", "-Shared", "-RemoteResize=0", "-MenuKey=", "-AlertOnFatalError=0",
                                    "-ReconnectOnError=0", "-geometry", "+" + std::to_string(kViewerX) + "+0", vnc},
                                   root.path / "viewer.log"));
  if (viewer.pid() <= 0) return state.SkipWithError("xtigervncviewer did not start (bench/setup.sh installs it)");

  // Both show the menu once the firmware has booted GRUB.
  std::optional<Strip> in_app, in_viewer;
  if (!wait_until(
          [&] {
            in_app = find_screen(x, 0, kViewerX, screen_height);
            in_viewer = find_screen(x, kViewerX, screen_width, screen_height);
            return in_app && in_viewer;
          },
          240s))
    return state.SkipWithError("the menu never showed in both windows");
  // The program's screen takes the keys once clicked, as a user clicks into it.
  x.click(in_app->x, in_app->y + in_app->height - 4);

  std::vector<double> behind, behind_into_app, behind_into_viewer, app_ms, viewer_ms;
  int key = 0;
  for (auto _ : state) {
    for (int i = 0; i < kKeys; ++i, ++key) {
      const bool into_app = (key / 2) % 2 == 0;  // Down and Up into one window, then into the other
      auto run = one_key(x, *in_app, *in_viewer, into_app, key % 2 == 0 ? XK_Down : XK_Up);
      if (!run) return state.SkipWithError("a key changed only one window, or none");
      const double d = run->app_ms - run->viewer_ms;
      if (std::getenv("CVBENCH_VERBOSE")) {
        // Each key, with the program's frames around it (from the key, in ms).
        std::string frames;
        char at[32];
        for (const auto& l : app.probe())
          if (l.kind == "paint" && l.at > run->key_at - 40'000'000 && l.at < run->key_at + 200'000'000) {
            std::snprintf(at, sizeof at, " %.1f", static_cast<double>(l.at - run->key_at) / 1e6);
            frames += at;
          }
        std::fprintf(stderr, "key %d into the %s: viewer %.1f ms, program %.1f ms, behind %.1f; frames at%s\n", key,
                     into_app ? "program" : "viewer", run->viewer_ms, run->app_ms, d, frames.c_str());
      }
      behind.push_back(d);
      (into_app ? behind_into_app : behind_into_viewer).push_back(d);
      app_ms.push_back(run->app_ms);
      viewer_ms.push_back(run->viewer_ms);
    }
    state.SetIterationTime(bench::percentile(behind, 0.5) / 1000);
  }
  auto quantiles = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name + "_p50_ms"] = bench::percentile(v, 0.5);
    state.counters[name + "_p95_ms"] = bench::percentile(v, 0.95);
    state.counters[name + "_min_ms"] = bench::percentile(v, 0);
    state.counters[name + "_max_ms"] = bench::percentile(v, 1);
  };
  quantiles("behind", behind);
  quantiles("behind_key_into_app", behind_into_app);
  quantiles("behind_key_into_viewer", behind_into_viewer);
  quantiles("app_from_key", app_ms);
  quantiles("viewer_from_key", viewer_ms);
  load.report(state);
  viewer.stop();
}
BENCHMARK(BM_ConsoleBehindDirectViewer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
