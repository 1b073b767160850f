// Idle cost: what the application spends while nothing a user reads changes much,
// with three tiny machines running under TCG on the real engine (they sit in their
// firmware: no disk). Measured over 20 s after a settling time, on the library page:
// - CPU of this process (getrusage: the main thread, the engine-event thread and the
//   worker pool) as a share of one core;
// - frames painted per second (the window's frame clock "after-paint");
// with the window shown and with it hidden. The idle reference is 0 % and no frames.
// Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bin/bench_idle_cost
//
// Goal, window shown: ≤ 0.5 % CPU and ≤ 1.5 frames/s.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/init.h>

#include "app/app_state.hpp"
#include "app/engine_connection.hpp"
#include "app/router.hpp"
#include "pages/app_harness.hpp"

namespace {

using namespace cvtest;

const char* const kMachines[] = {"idle-a", "idle-b", "idle-c"};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the main loop for `duration` without spinning: it sleeps until a source is due.
void run_loop_for(std::chrono::milliseconds duration) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(duration.count()), [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

struct IdleWorld {
  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  Glib::RefPtr<Gtk::Application> application;
  int frames = 0;
  bool ready = false;

  IdleWorld() {
    int n = 0;
    for (const char* id : kMachines) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-0000000001%02d", ++n);
      write_machine(root, id, tiny_machine(id, uuid));
    }
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready(60s)) return;
    for (const char* id : kMachines) engine->post(std::string("api/vms/") + id + "/actions/start", "{}");
    application = launch_app(*engine, root, "app.corrivan.CorrivanIdleBench");
    if (!application) return;
    GdkFrameClock* clock =
        gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(cv::app()->window->gobj())));
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       ++static_cast<IdleWorld*>(data)->frames;
                     }),
                     this);
    ready = pump_until(
        [] {
          if (!cv::has_app() || !cv::app()->vm_list_loaded) return false;
          auto vms = cv::app()->vms.read();
          for (const char* id : kMachines) {
            auto it = vms->find(id);
            if (it == vms->end() || it->second.state != "running") return false;
          }
          return true;
        },
        120s);
  }

  // The machines and the engine go with the benchmark; the window stays (GTK does
  // not outlive static destruction well, and the process ends next).
  void stop() {
    if (engine) kill_qemus_under(root.path);
    cv::stop_event_thread();
    engine.reset();
  }
};

IdleWorld* g_world = nullptr;

IdleWorld& world() {
  if (!g_world) g_world = new IdleWorld();
  return *g_world;
}

void measure(benchmark::State& state, bool window_shown) {
  IdleWorld& w = world();
  if (!w.ready) return state.SkipWithError("the machines did not start");
  cv::show_view(*cv::app(), cv::Route::home());
  cv::app()->window->set_visible(window_shown);
  if (window_shown) cv::app()->window->present();
  run_loop_for(5s);  // settles: the page, the first samples, pending frames
  for (auto _ : state) {
    const int frames_before = w.frames;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    run_loop_for(20s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * (cpu_seconds() - cpu_before) / wall;
    state.counters["frames_per_s"] = (w.frames - frames_before) / wall;
  }
  cv::app()->window->set_visible(true);
}

void BM_IdleLibraryThreeRunning(benchmark::State& state) { measure(state, true); }
void BM_IdleLibraryThreeRunningWindowHidden(benchmark::State& state) { measure(state, false); }

BENCHMARK(BM_IdleLibraryThreeRunning)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleLibraryThreeRunningWindowHidden)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_world) g_world->stop();
  return 0;
}
