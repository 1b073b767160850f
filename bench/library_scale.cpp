// How the library's cost grows with the library: Corrivan starts on an engine that
// already runs (it attaches through engine.json) with 0, 100, 200 or 1000 stopped
// machines, beside the hello window (bench_hello_window: plain GTK 4 + libadwaita,
// the same size) as the reference, the two alternated in each iteration so that the
// load other programs put on the machine falls on both. Each is a fresh process on
// the same display. Reported per library size, as medians:
// - hello's first painted frame, from its spawn;
// - "library shown": Corrivan's first frame that shows the library (the welcome, or
//   machine tiles filling the grid's view), from its spawn, and as a multiple of
//   hello's first paint;
// - "settled": Corrivan's last frame before a second without one, and the frames
//   painted until then; also as a multiple of hello's first paint;
// - Corrivan's CPU time until settled (user + system, all its threads) and, against
//   the empty library, the CPU time each machine adds;
// - both programs' peak resident size, and Corrivan's above hello's;
// - the longest main-loop stall from Corrivan's first frame to settled (a
//   high-priority 2 ms timer that measures its own lateness).
// Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bin/bench_library_scale
//
// Goals, 1000 machines: settled ≤ 2 × hello's first paint, CPU per machine no higher
// than at 100, peak RSS ≤ hello + 60 MiB, no stall over 50 ms; 200 machines: library
// shown ≤ 1.3 × hello's first paint.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/init.h>
#include <gtkmm/scrolledwindow.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "pages/machines/machines_page.hpp"
#include "shell/app_state.hpp"
#include "spawned_run.hpp"
#include "ui/adw.hpp"

namespace {

using namespace cvtest;
using namespace cvbench;

// ---- the Corrivan side, in a child process of this program -------------------------

constexpr const char* kChildFlag = "--library-scale-child";
constexpr guint kStallProbeMs = 2;
constexpr long long kQuietNs = 1000000000LL;  // a second without a frame: settled

struct ChildProbe {
  long long first_paint = 0;
  long long library_shown = 0;
  long long last_frame = 0;
  long long frames = 0;
  long long last_probe = 0;
  long long max_stall_ns = 0;
};
ChildProbe g_probe;

void report_and_leave() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec; };
  std::printf(
      "first-paint %lld\nlibrary-shown %lld\nsettled %lld\nframes %lld\nmax-stall-ns %lld\nmax-rss-kib %ld\n"
      "cpu-us %lld\n",
      g_probe.first_paint, g_probe.library_shown, g_probe.last_frame, g_probe.frames, g_probe.max_stall_ns,
      usage.ru_maxrss, us(usage.ru_utime) + us(usage.ru_stime));
  std::fflush(stdout);
  _exit(0);
}

gboolean on_stall_probe(gpointer) {
  const long long t = now_ns();
  if (g_probe.last_probe) {
    g_probe.max_stall_ns =
        std::max(g_probe.max_stall_ns, t - g_probe.last_probe - static_cast<long long>(kStallProbeMs) * 1000000);
  }
  g_probe.last_probe = t;
  // Settled: the library shown and a quiet second since the last frame.
  if (g_probe.library_shown && t - g_probe.last_frame >= kQuietNs) report_and_leave();
  return G_SOURCE_CONTINUE;
}

cv::MachinesPage* library_page() {
  if (!cv::has_app()) return nullptr;
  auto page = cv::app()->current_page.get();
  return dynamic_cast<cv::MachinesPage*>(page.get());
}

// The library is on screen: the welcome, or tiles filling the grid's view.
bool library_on_screen(cv::MachinesPage& page) {
  cv::AppState& state = *cv::app();
  if (!state.vm_list_loaded) return false;
  if (state.vms.read()->empty()) return page.welcome_shown();
  return page.tiles_on_grid() > 0 && page.grid_scroller().get_mapped();
}

void on_after_paint(GdkFrameClock*, gpointer) {
  const long long t = now_ns();
  ++g_probe.frames;
  g_probe.last_frame = t;
  if (!g_probe.first_paint) {
    g_probe.first_paint = t;
    g_probe.last_probe = 0;
    g_timeout_add_full(G_PRIORITY_HIGH, kStallProbeMs, &on_stall_probe, nullptr, nullptr);
  }
  cv::MachinesPage* page = library_page();
  if (page && !g_probe.library_shown && library_on_screen(*page)) g_probe.library_shown = t;
}

int run_child() {
  Gtk::init_gtkmm_internals();
  Glib::RefPtr<Gtk::Application> application =
      cv::adw::application_new("app.corrivan.Corrivan", G_APPLICATION_NON_UNIQUE);
  application->signal_startup().connect(&cv::on_startup);
  std::weak_ptr<Gtk::Application> weak = application;
  application->signal_activate().connect([weak] {
    auto held = weak.lock();
    if (!held) return;
    cv::build_main_window(held, cv::StartOptions{});
    GtkNative* native = GTK_NATIVE(cv::app()->window->gobj());
    GdkFrameClock* clock = gdk_surface_get_frame_clock(gtk_native_get_surface(native));
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
    // A library that never settles still ends the child.
    g_timeout_add_seconds(90, [](gpointer) -> gboolean {
      report_and_leave();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  return application->run(0, nullptr);
}

// ---- the parent -----------------------------------------------------------------------

// The empty library's CPU time, for the per-machine figure of the others.
double g_empty_cpu_ms = -1;

void BM_LibraryScale(benchmark::State& state) {
  const int machines = static_cast<int>(state.range(0));
  EngineRoot root;
  for (int i = 0; i < machines; ++i) {
    char id[16], uuid[40];
    std::snprintf(id, sizeof id, "vm-%04d", i);
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    write_machine(root, id, tiny_machine("Machine " + std::to_string(i), uuid));
  }
  EngineProcess engine(root);
  if (!engine.wait_ready(120s)) return state.SkipWithError("the engine did not start");

  const std::map<std::string, std::string> env{
      {"CORRIVAN_RUN_DIR", root.run_dir().string()},
      // The running engine is the one engine.json names, so Corrivan attaches to it.
      {"CORRIVAN_ENGINE", std::string(CORRIVAN_BIN_DIR) + "/corrivan-engine"},
      {"HOME", root.home().string()},
      {"XDG_CONFIG_HOME", root.config_home().string()},
      {"XDG_DATA_HOME", root.data_home().string()},
      {"XDG_CACHE_HOME", root.cache_home().string()},
  };
  const std::string hello = std::string(CORRIVAN_BIN_DIR) + "/bench_hello_window";
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return state.SkipWithError("no /proc/self/exe");
  self[len] = '\0';

  std::vector<double> hello_ms, shown_ms, settled_ms, frames, cpu_ms, stall_ms, hello_rss, our_rss;
  int iteration = 0;
  for (auto _ : state) {
    // Alternated: each iteration starts with the other program.
    Run h, c;
    if (iteration++ % 2 == 0) {
      h = run_program(hello, {}, env);
      c = run_program(self, {kChildFlag}, env);
    } else {
      c = run_program(self, {kChildFlag}, env);
      h = run_program(hello, {}, env);
    }
    if (!h.ok || !c.ok || since_spawn_ms(c, "library-shown") < 0) {
      std::fprintf(stderr, "hello ok %d, ours ok %d; ours reported:", h.ok, c.ok);
      for (const auto& [key, value] : c.values) std::fprintf(stderr, " %s %lld", key.c_str(), value);
      std::fputc('\n', stderr);
      state.SkipWithError("a program did not report its frames");
      break;
    }
    hello_ms.push_back(since_spawn_ms(h, "first-paint"));
    shown_ms.push_back(since_spawn_ms(c, "library-shown"));
    settled_ms.push_back(since_spawn_ms(c, "settled"));
    frames.push_back(static_cast<double>(c.values["frames"]));
    cpu_ms.push_back(static_cast<double>(c.values["cpu-us"]) / 1000);
    stall_ms.push_back(static_cast<double>(c.values["max-stall-ns"]) / 1e6);
    hello_rss.push_back(static_cast<double>(h.values["max-rss-kib"]) / 1024);
    our_rss.push_back(static_cast<double>(c.values["max-rss-kib"]) / 1024);
    state.SetIterationTime(settled_ms.back() / 1000);
  }
  const double hello_first = median(hello_ms);
  const double cpu = median(cpu_ms);
  if (machines == 0) g_empty_cpu_ms = cpu;
  state.counters["hello_first_paint_ms"] = hello_first;
  state.counters["library_shown_ms"] = median(shown_ms);
  state.counters["library_shown_x_hello"] = hello_first > 0 ? median(shown_ms) / hello_first : 0;
  state.counters["settled_ms"] = median(settled_ms);
  state.counters["settled_x_hello"] = hello_first > 0 ? median(settled_ms) / hello_first : 0;
  state.counters["frames"] = median(frames);
  state.counters["cpu_ms"] = cpu;
  if (machines > 0 && g_empty_cpu_ms >= 0) state.counters["cpu_ms_per_machine"] = (cpu - g_empty_cpu_ms) / machines;
  state.counters["max_stall_ms"] = stall_ms.empty() ? 0 : *std::max_element(stall_ms.begin(), stall_ms.end());
  state.counters["hello_rss_mib"] = median(hello_rss);
  state.counters["rss_mib"] = median(our_rss);
  state.counters["rss_over_hello_mib"] = median(our_rss) - median(hello_rss);
}
// The empty library first: the others' per-machine CPU is counted from it.
BENCHMARK(BM_LibraryScale)->Arg(0)->Arg(100)->Arg(200)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kChildFlag) return run_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
