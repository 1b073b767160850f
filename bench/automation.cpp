// The screenshot tour's cost: one save_widget_png of the 1240x800 main window
// against a real engine (goal 150 ms), and the whole "--snapshot" tour run as a
// process against the sum of its fixed delays, 2 x 50.2 s (goal 1.15x).
// Needs a display (run under xvfb-run, GSK_RENDERER=cairo).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <thread>

#include "../tests/automation/app_process.hpp"
#include "automation/save_widget_png.hpp"
#include "window_app.hpp"

namespace {

using namespace cvtest;

// The fixed delays of one theme's pass, as the tour's timetable gives them.
constexpr double kDelaysPerPassSeconds = 50.2;

void write_tour_machines(const EngineRoot& root) {
  write_machine(root, "aa-running", tiny_machine("AA Running", "3c1f0e2d-4b5a-4968-8776-a5b4c3d2e1f0"));
  write_machine(root, "ab-stopped", tiny_machine("AB Stopped", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"));
  add_cloud_image(root);
}

// The main window at the tour's size, showing the library of two machines.
struct Window {
  Window() : app(write_tour_machines, "app.corrivan.CorrivanAutomationBench") {
    if (!app.ready) return;
    cv::app()->window->set_default_size(1240, 800);
    // Let the resize and the tiles settle before the first capture.
    pump_until([] { return false; }, 1500ms);
    ready = true;
  }
  cvbench::WindowApp app;
  bool ready = false;
};

Window& the_window() {
  static Window* window = new Window();  // lives to the end: the toolkit keeps its windows
  return *window;
}

void BM_SaveMainWindowPng(benchmark::State& st) {
  if (!the_window().ready) return st.SkipWithError("no window");
  const std::string path = (the_window().app.root.path / "capture.png").string();
  Gtk::Window& window = *cv::app()->window;
  for (auto _ : st) {
    if (!cv::save_widget_png(window, path)) st.SkipWithError("not written");
  }
  int width = 0, height = 0;
  gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  st.counters["png_width"] = width;
  st.counters["png_height"] = height;
}
BENCHMARK(BM_SaveMainWindowPng)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// The whole tour as a user's machine runs it: start to "snapshots done".
void BM_SnapshotTour(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    EngineRoot root;
    write_tour_machines(root);
    EngineProcess engine(root);
    if (!engine.wait_ready()) return st.SkipWithError("no engine");
    engine.post("api/vms/aa-running/actions/start", "{}");
    // A finished job, so the Jobs popover has a row, as in the tour's test.
    const auto scan = engine.post("api/images/scan", "{}").json();
    if (!wait_job_finished(engine, scan.value("id", ""), 120s)) return st.SkipWithError("scan did not end");
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    AppProcess app(root, engine, {"--snapshot", (root.path / "tour").string()});
    if (!app.started() || !app.read_until("snapshots done", 600s)) return st.SkipWithError("tour did not end");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.counters["tour_s"] = seconds;
    st.counters["ratio_to_delays"] = seconds / (2 * kDelaysPerPassSeconds);
    st.counters["captures"] = static_cast<double>(app.lines().size() - 1);
    st.PauseTiming();
    app.wait_exit(60s);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotTour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
