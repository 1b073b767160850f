// Start-up against a reference: each iteration starts the hello window
// (bench_hello_window: plain GTK 4 + libadwaita, the same window size) and then
// Corrivan, each a fresh process on the same display, and times from the spawn to
// - the hello window's first painted frame;
// - Corrivan's first painted frame;
// - the first frame that shows the library: the welcome of an empty library, or
//   machine tiles filling the page (more may still be added below the fold);
// - the first frame after the last tile was built.
// It also reports the longest main-loop stall between Corrivan's first frame and
// the library's completion (a high-priority 2 ms timer that measures its own lateness:
// nothing can dispatch while a handler, a layout or a paint blocks the loop) and
// both programs' peak resident size.
//
// The engine is already running (a warm start: Corrivan attaches through
// engine.json), with an empty library or with 200 stopped machines. The engine's
// own start is the engine's benchmarks' business. Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bin/bench_startup
//
// Goals: library shown ≤ 1.3 × hello's first paint (empty library), ≤ 1.6 × (200
// machines); no stall over 50 ms.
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
#include <gtkmm/adjustment.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/init.h>
#include <gtkmm/scrolledwindow.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "app/app_state.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "pages/machines/machines_page.hpp"
#include "ui/adw.hpp"

namespace {

using namespace cvtest;

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---- the Corrivan side, in a child process of this program -------------------------

constexpr const char* kChildFlag = "--startup-child";
constexpr guint kStallProbeMs = 2;

struct ChildProbe {
  long long first_paint = 0;
  long long library_shown = 0;
  long long library_complete = 0;
  long long last_probe = 0;
  long long max_stall_ns = 0;
  bool probing = false;
};
ChildProbe g_probe;

void report_and_leave() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("first-paint %lld\nlibrary-shown %lld\nlibrary-complete %lld\nmax-stall-ns %lld\nmax-rss-kib %ld\n",
              g_probe.first_paint, g_probe.library_shown, g_probe.library_complete, g_probe.max_stall_ns,
              usage.ru_maxrss);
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
  return G_SOURCE_CONTINUE;
}

cv::MachinesPage* library_page() {
  if (!cv::has_app()) return nullptr;
  auto page = cv::app()->current_page.get();
  return dynamic_cast<cv::MachinesPage*>(page.get());
}

// The library is on screen: the welcome, or tiles filling the page's viewport.
bool library_on_screen(cv::MachinesPage& page) {
  cv::AppState& state = *cv::app();
  if (!state.vm_list_loaded) return false;
  if (state.vms.read()->empty()) return page.welcome_shown();
  if (page.tiles_on_grid() == 0) return false;
  if (!page.filling()) return true;
  auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(&page.widget());
  auto adjustment = scrolled ? scrolled->get_vadjustment() : Glib::RefPtr<Gtk::Adjustment>();
  return adjustment && adjustment->get_upper() > adjustment->get_page_size();
}

void on_after_paint(GdkFrameClock*, gpointer) {
  const long long t = now_ns();
  if (!g_probe.first_paint) {
    g_probe.first_paint = t;
    g_probe.last_probe = 0;
    g_timeout_add_full(G_PRIORITY_HIGH, kStallProbeMs, &on_stall_probe, nullptr, nullptr);
  }
  cv::MachinesPage* page = library_page();
  if (!page) return;
  if (!g_probe.library_shown && library_on_screen(*page)) g_probe.library_shown = t;
  if (g_probe.library_shown && !g_probe.library_complete && !page->filling()) {
    g_probe.library_complete = t;
    // Frames that follow the last slice count towards the stalls too.
    g_timeout_add(500, [](gpointer) -> gboolean {
      report_and_leave();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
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
    // A library that never shows still ends the child.
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
      report_and_leave();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  return application->run(0, nullptr);
}

// ---- the parent -----------------------------------------------------------------------

struct Run {
  long long spawned = 0;
  std::map<std::string, long long> values;
  long max_rss_kib = 0;
  bool ok = false;
};

Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env_overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) env[k] = v;
  env.erase("CORRIVAN_ENGINE_URL");
  env.erase("CORRIVAN_ENGINE_TOKEN");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  Run run;
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  run.spawned = now_ns();
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::istringstream lines(text);
  std::string key;
  long long value = 0;
  while (lines >> key >> value) run.values[key] = value;
  run.max_rss_kib = run.values.count("max-rss-kib") ? static_cast<long>(run.values["max-rss-kib"]) : 0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double since_spawn_ms(const Run& run, const char* key) {
  auto it = run.values.find(key);
  if (it == run.values.end() || it->second == 0) return -1;
  return static_cast<double>(it->second - run.spawned) / 1e6;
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
  EngineProcess engine(root);
  if (!engine.wait_ready(60s)) return state.SkipWithError("the engine did not start");

  const std::map<std::string, std::string> env{
      {"CORRIVAN_RUN_DIR", root.run_dir().string()},
      // The running engine is the one engine.json names, so Corrivan attaches to
      // it; only that program counts as its engine.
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

  std::vector<double> hello_ms, first_ms, shown_ms, complete_ms, stall_ms, hello_rss, our_rss;
  for (auto _ : state) {
    Run h = run_program(hello, {}, env);
    Run c = run_program(self, {kChildFlag}, env);
    if (!h.ok || !c.ok || since_spawn_ms(c, "library-complete") < 0) {
      std::fprintf(stderr, "hello ok %d, ours ok %d; ours reported:", h.ok, c.ok);
      for (const auto& [key, value] : c.values) std::fprintf(stderr, " %s %lld", key.c_str(), value);
      std::fputc('\n', stderr);
      state.SkipWithError("a program did not report its frames");
      break;
    }
    hello_ms.push_back(since_spawn_ms(h, "first-paint"));
    first_ms.push_back(since_spawn_ms(c, "first-paint"));
    shown_ms.push_back(since_spawn_ms(c, "library-shown"));
    complete_ms.push_back(since_spawn_ms(c, "library-complete"));
    stall_ms.push_back(static_cast<double>(c.values["max-stall-ns"]) / 1e6);
    hello_rss.push_back(static_cast<double>(h.max_rss_kib) / 1024);
    our_rss.push_back(static_cast<double>(c.max_rss_kib) / 1024);
    state.SetIterationTime(shown_ms.back() / 1000);
  }
  const double hello_first = median(hello_ms);
  state.counters["hello_first_paint_ms"] = hello_first;
  state.counters["first_paint_ms"] = median(first_ms);
  state.counters["library_shown_ms"] = median(shown_ms);
  state.counters["library_complete_ms"] = median(complete_ms);
  state.counters["first_paint_x_hello"] = hello_first > 0 ? median(first_ms) / hello_first : 0;
  state.counters["library_shown_x_hello"] = hello_first > 0 ? median(shown_ms) / hello_first : 0;
  state.counters["max_stall_ms"] = stall_ms.empty() ? 0 : *std::max_element(stall_ms.begin(), stall_ms.end());
  state.counters["hello_rss_mib"] = median(hello_rss);
  state.counters["rss_mib"] = median(our_rss);
}
BENCHMARK(BM_Startup)->Arg(0)->Arg(200)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kChildFlag) return run_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
