// The settings window against the real engine: from "Settings" to its first frame,
// and to the three pages built from the engine's values and drawn (goals 100 ms and
// 400 ms); and the main-thread time of one rebuild of all pages with 20 QEMU builds
// and 50 image folders, which every step of an install repeats (goal 20 ms).
// Needs a display (run under xvfb-run, GSK_RENDERER=cairo).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <thread>

#include "app/page_builders.hpp"
#include "pages/settings/settings_window.hpp"
#include "shell/app_state.hpp"
#include "window_app.hpp"
#include "ui/adw.hpp"

namespace {

using namespace cvtest;

using App = cvbench::WindowApp;

App& the_app() {
  static App* app = new App();  // lives to the end: the toolkit keeps its windows
  return *app;
}

// Set once the window's frame clock has painted a frame after the call.
std::shared_ptr<bool> next_paint(Gtk::Window& window) {
  auto painted = std::make_shared<bool>(false);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  if (!clock) return painted;
  auto* flag = new std::shared_ptr<bool>(painted);
  g_signal_connect_data(clock, "after-paint",
                        G_CALLBACK(+[](GdkFrameClock*, gpointer data) { **static_cast<std::shared_ptr<bool>*>(data) = true; }),
                        flag, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); },
                        GConnectFlags(0));
  return painted;
}

void close_window() {
  if (auto state = cv::current_settings_window(); state && state->window) state->window->close();
  pump_until([] { return !cv::current_settings_window(); });
}

void BM_SettingsOpenToFirstFrame(benchmark::State& st) {
  if (!the_app().ready) return st.SkipWithError("no engine");
  for (auto _ : st) {
    cv::SettingsStatePtr state = cv::open_settings_window(cv::settings_context(*cv::app()));
    // Presenting realizes the window, so its frame clock is there at once.
    std::shared_ptr<bool> painted = next_paint(*state->window);
    if (!pump_until([&] { return *painted; })) st.SkipWithError("no frame");
    st.PauseTiming();
    pump_until([&] { return state->pages.size() == 3; });
    close_window();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SettingsOpenToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_SettingsOpenToThreePagesDrawn(benchmark::State& st) {
  if (!the_app().ready) return st.SkipWithError("no engine");
  for (auto _ : st) {
    cv::SettingsStatePtr state = cv::open_settings_window(cv::settings_context(*cv::app()));
    if (!pump_until([&] { return state->pages.size() == 3; })) st.SkipWithError("not loaded");
    std::shared_ptr<bool> painted = next_paint(*state->window);
    if (!pump_until([&] { return *painted; })) st.SkipWithError("no frame");
    st.PauseTiming();
    close_window();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SettingsOpenToThreePagesDrawn)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

nlohmann::json many_builds_host() {
  nlohmann::json installs = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    const bool ok = i % 4 != 3;
    nlohmann::json b = {{"id", "build-" + std::to_string(i)},
                        {"label", "QEMU build " + std::to_string(i) + " (/opt/qemu-" + std::to_string(i) + "/bin)"},
                        {"path", "/opt/qemu-" + std::to_string(i) + "/bin/qemu-system-x86_64"},
                        {"version", "8.2." + std::to_string(i)},
                        {"ok", ok},
                        {"accels", {"kvm", "tcg"}},
                        {"archs", {"x86_64", "i386"}},
                        {"detected", i % 2 == 0}};
    if (!ok) b["error"] = "qemu-system-x86_64: missing libslirp.so.0";
    installs.push_back(std::move(b));
  }
  return {{"version", "0.1.0"}, {"data_dir", "/home/u/.local/share/corrivan"}, {"installs", installs}};
}

void BM_BuildSettingsWindow20Builds50Folders(benchmark::State& st) {
  if (!the_app().ready) return st.SkipWithError("no engine");
  cv::SettingsStatePtr state = cv::open_settings_window(cv::settings_context(*cv::app()));
  pump_until([&] { return state->pages.size() == 3; });
  nlohmann::json folders = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) folders.push_back("/srv/images/folder-" + std::to_string(i));
  state->settings["image_folders"] = folders;
  state->host = many_builds_host();
  state->qemu_activity = cv::QemuActivity{"Installing QEMU: Unpacking qemu-utils", 0.4};
  for (auto _ : st) {
    cv::build_settings_window(state);
    st.PauseTiming();
    // The toolkit lays out and draws the new pages before the next step comes.
    std::shared_ptr<bool> painted = next_paint(*state->window);
    pump_until([&] { return *painted; });
    st.ResumeTiming();
  }
  close_window();
}
BENCHMARK(BM_BuildSettingsWindow20Builds50Folders)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
