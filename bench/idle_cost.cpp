// Idle cost: what the application spends while nothing a user reads changes much,
// with three tiny machines running under TCG on the real engine (they sit in their
// firmware: no disk). Measured over 20 s after a settling time, on the library page:
// - CPU of the application's process (getrusage: the main thread, the engine-event
//   thread and the worker pool; not the engine) as a share of one core;
// - frames painted per second (the window's frame clock "after-paint");
// with the window shown and with it hidden. The idle reference is 0 % and no frames.
//
// Two launches, alternated in one run (each in a process of its own, since GTK starts
// once per process), so that the load other programs put on the machine falls on both:
// - "launch": as a user starts it. Nothing names an engine, so the application starts
//   the engine program itself; the machines are started through that engine once the
//   library has loaded.
// - "attach": the engine runs first with the machines started, and the environment
//   names it to the application.
// Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/bin/bench_idle_cost
// Options: --idle-rounds=N (alternations, default 2), --idle-seconds=S (each
// measurement, default 20).
//
// Goal, window shown: ≤ 0.5 % CPU and ≤ 1.5 frames/s, both launches alike.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/init.h>
#include <nlohmann/json.hpp>

#include "app/engine_connection.hpp"
#include "engine/client/discovery.hpp"
#include "engine/client/engine_client.hpp"
#include "pages/app_harness.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"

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

bool all_running() {
  if (!cv::has_app() || !cv::app()->model->machines_loaded()) return false;
  const auto& vms = cv::app()->model->machines();
  for (const char* id : kMachines) {
    auto it = vms.find(id);
    if (it == vms.end() || it->second.state != cv::MachineState::Running) return false;
  }
  return true;
}

struct Figures {
  double cpu_percent = 0, frames_per_s = 0, wall_s = 0;
};

struct Measured {
  Figures shown, hidden;
};

// One launch in this process: builds the machines, starts the application the chosen
// way, waits until the three run, then measures shown and hidden.
class IdleChild {
 public:
  explicit IdleChild(bool own_engine) : own_engine_(own_engine) {
    int n = 0;
    for (const char* id : kMachines) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-0000000001%02d", ++n);
      write_machine(*root_, id, tiny_machine(id, uuid));
    }
    if (own_engine_) {
      application_ = launch_app_with_own_engine(*root_, "app.corrivan.CorrivanIdleBench");
      if (!application_) return;
      // The machines start once the application has found its engine and the library.
      if (!pump_until([] { return cv::engine_client(*cv::app()).has_value() && cv::app()->model->machines_loaded(); }, 120s))
        return;
      const cv::EngineClient client = *cv::engine_client(*cv::app());
      for (const char* id : kMachines)
        (void)cv::engine_request_json(client, "POST", std::string("api/vms/") + id + "/actions/start",
                                      nlohmann::json::object());
    } else {
      engine_ = std::make_unique<EngineProcess>(*root_);
      if (!engine_->wait_ready(60s)) return;
      for (const char* id : kMachines) engine_->post(std::string("api/vms/") + id + "/actions/start", "{}");
      application_ = launch_app(*engine_, *root_, "app.corrivan.CorrivanIdleBench");
      if (!application_) return;
    }
    GdkFrameClock* clock =
        gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(cv::app()->window->gobj())));
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       ++*static_cast<int*>(data);
                     }),
                     &frames_);
    ready_ = pump_until(all_running, 120s);
  }

  bool ready() const { return ready_; }

  Figures measure(bool window_shown, std::chrono::seconds settle, std::chrono::seconds length) {
    cv::show_view(*cv::app(), cv::Route::home());
    cv::app()->window->set_visible(window_shown);
    if (window_shown) cv::app()->window->present();
    run_loop_for(settle);
    const int frames_before = frames_;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    run_loop_for(length);
    Figures f;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu_percent = 100 * (cpu_seconds() - cpu_before) / f.wall_s;
    f.frames_per_s = (frames_ - frames_before) / f.wall_s;
    cv::app()->window->set_visible(true);
    return f;
  }

  // The machines, the engine and the root go with the child; the window stays (GTK
  // does not outlive static destruction well, and the process ends next).
  void stop() {
    kill_qemus_under(root_->path);
    cv::stop_event_thread();
    if (own_engine_) {
      // The engine this process started: the one engine.json names.
      const auto handoff = cv::read_handoff();
      cv::stop_engine_on_exit();
      if (handoff && handoff->pid > 0) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (::kill(handoff->pid, 0) == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(50ms);
        if (::kill(handoff->pid, 0) == 0) ::kill(handoff->pid, SIGKILL);
      }
    }
    engine_.reset();
    root_.reset();
  }

 private:
  bool own_engine_;
  std::unique_ptr<EngineRoot> root_ = std::make_unique<EngineRoot>();
  std::unique_ptr<EngineProcess> engine_;
  Glib::RefPtr<Gtk::Application> application_;
  int frames_ = 0;
  bool ready_ = false;
};

int run_child(bool own_engine, std::chrono::seconds length) {
  auto* child = new IdleChild(own_engine);  // never destroyed: see stop()
  if (!child->ready()) {
    std::printf("not-ready\n");
    child->stop();
    return 1;
  }
  // Settles: the page, the first samples, pending frames; and past the machines'
  // first minute, while a tile's uptime still counts seconds.
  const Figures shown = child->measure(true, 65s, length);
  const Figures hidden = child->measure(false, 5s, length);
  child->stop();
  std::printf("figures %.6f %.6f %.6f %.6f %.6f %.6f\n", shown.cpu_percent, shown.frames_per_s, shown.wall_s,
              hidden.cpu_percent, hidden.frames_per_s, hidden.wall_s);
  std::fflush(stdout);
  return 0;
}

// Runs this program again as one child launch and reads its figures.
std::optional<Measured> run_in_child(const char* self, const std::string& mode, int seconds) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string mode_arg = "--idle-child=" + mode;
    const std::string seconds_arg = "--idle-seconds=" + std::to_string(seconds);
    ::execl(self, self, mode_arg.c_str(), seconds_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto at = text.rfind("figures ");
  if (at == std::string::npos) return std::nullopt;
  Measured m;
  if (std::sscanf(text.c_str() + at, "figures %lf %lf %lf %lf %lf %lf", &m.shown.cpu_percent, &m.shown.frames_per_s,
                  &m.shown.wall_s, &m.hidden.cpu_percent, &m.hidden.frames_per_s, &m.hidden.wall_s) != 6)
    return std::nullopt;
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<std::string> option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::string(argv[i] + prefix.size());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::max(1, std::stoi(option(argc, argv, "idle-seconds").value_or("20")));
  if (auto mode = option(argc, argv, "idle-child")) return run_child(*mode == "launch", std::chrono::seconds(seconds));

  const int rounds = std::max(1, std::stoi(option(argc, argv, "idle-rounds").value_or("2")));
  std::map<std::string, std::vector<Measured>> results;
  for (int round = 0; round < rounds; ++round) {
    // Alternated, starting with a different launch each round.
    for (const char* mode : round % 2 ? std::vector<const char*>{"attach", "launch"}
                                      : std::vector<const char*>{"launch", "attach"}) {
      auto m = run_in_child(argv[0], mode, seconds);
      if (m) {
        results[mode].push_back(*m);
        std::fprintf(stderr, "round %d %-6s shown %.2f %% %.2f frames/s; hidden %.2f %% %.2f frames/s\n", round + 1,
                     mode, m->shown.cpu_percent, m->shown.frames_per_s, m->hidden.cpu_percent,
                     m->hidden.frames_per_s);
      } else {
        std::fprintf(stderr, "round %d %-6s: the machines did not start\n", round + 1, mode);
      }
    }
  }

  for (const char* mode : {"launch", "attach"}) {
    for (const bool shown : {true, false}) {
      const std::string name = std::string("BM_IdleLibraryThreeRunning/") + (mode == std::string("launch") ? "NormalLaunch" : "AttachedToEngine") +
                               (shown ? "" : "/WindowHidden");
      const std::vector<Measured> runs = results[mode];
      benchmark::RegisterBenchmark(name.c_str(), [runs, shown](benchmark::State& state) {
        if (runs.empty()) return state.SkipWithError("the machines did not start");
        std::vector<double> cpu, frames, wall;
        for (const Measured& m : runs) {
          const Figures& f = shown ? m.shown : m.hidden;
          cpu.push_back(f.cpu_percent);
          frames.push_back(f.frames_per_s);
          wall.push_back(f.wall_s);
        }
        for (auto _ : state) state.SetIterationTime(median(wall));
        state.counters["cpu_percent"] = median(cpu);
        state.counters["frames_per_s"] = median(frames);
        state.counters["runs"] = static_cast<double>(runs.size());
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
