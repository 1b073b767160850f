// Main-thread time of applying engine events to the window: one "vm" event with
// 500 machines in the map, and a burst of 500 events applied as one batch.
// Runs under a display (xvfb-run); the engine is left out, the events are made here.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/init.h>

#include "app/event_loop.hpp"
#include "app/fallback_home_page.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "engine/records/vm_summary.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"
#include "ui/adw.hpp"

namespace {

constexpr int kMachines = 500;

cv::VmSummary machine(int i, double cpu) {
  cv::VmSummary vm;
  vm.id = "vm-" + std::to_string(i);
  vm.name = "Machine " + std::to_string(i);
  vm.state = i % 3 == 0 ? cv::MachineState::Running : cv::MachineState::Stopped;
  vm.os_hint = i % 2 ? "debian" : "windows 11";
  vm.vcpus = 2;
  vm.memory_mib = 2048;
  if (vm.state == cv::MachineState::Running) vm.cpu_percent = cpu;
  return vm;
}

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Glib::RefPtr<Gtk::Application> g_application;

void open_window() {
  if (g_application) return;
  ::setenv("CORRIVAN_ENGINE", "/nonexistent/corrivan-engine", 1);
  ::setenv("CORRIVAN_RUN_DIR", g_get_tmp_dir(), 1);
  gtk_init();
  Gtk::init_gtkmm_internals();
  g_application = cv::adw::application_new("app.corrivan.CorrivanBench", 32);
  g_application->signal_startup().connect(&cv::on_startup);
  g_application->register_application();
  cv::build_main_window(g_application, {});
  while (!cv::app()->model->engine_error()) g_main_context_iteration(nullptr, TRUE);
  std::vector<cv::AppEvent> fill;
  for (int i = 0; i < kMachines; ++i) fill.push_back(cv::VmUpdated{machine(i, 10)});
  cv::apply_app_events(*cv::app(), std::move(fill));
  pump();
}

// Shows the page the events are measured with: the library page, or an empty one.
void show_page(bool library) {
  cv::AppState& state = *cv::app();
  if (library) {
    cv::show_view(state, cv::Route::home());
  } else {
    // An empty page: only the shell's own work is measured.
    cv::PagePtr page = cv::build_fallback_home_page();
    cv::show_view(state, cv::Route::images());
    state.current_page.set(page);
  }
  pump();
}

// `with_frame`: also runs the main loop until it is idle, so GTK's relayout and
// redraw of the changed widgets are counted (a window shows at most one frame
// per batch, whatever its size).
void one_vm_event(benchmark::State& run, bool library, bool with_frame) {
  open_window();
  show_page(library);
  double cpu = 0;
  for (auto _ : run) {
    cpu = cpu >= 180 ? 0 : cpu + 1;  // below the cap, so the caption changes each time
    // A running machine's processor figure changes: its sidebar caption changes.
    std::vector<cv::AppEvent> events;
    events.push_back(cv::VmUpdated{machine(3, cpu)});
    cv::apply_app_events(*cv::app(), std::move(events));
    if (with_frame) pump();
  }
  pump();
  run.SetItemsProcessed(run.iterations());
}

void burst(benchmark::State& run, bool library, bool with_frame) {
  open_window();
  show_page(library);
  double cpu = 0;
  for (auto _ : run) {
    cpu = cpu >= 180 ? 0 : cpu + 1;  // below the cap, so the caption changes each time
    std::vector<cv::AppEvent> events;
    for (int i = 0; i < kMachines; ++i) events.push_back(cv::VmUpdated{machine(i, cpu)});
    cv::apply_app_events(*cv::app(), std::move(events));
    if (with_frame) pump();
  }
  pump();
  run.SetItemsProcessed(run.iterations() * kMachines);
}

void BM_OneVmEvent_500Machines_ShellOnly(benchmark::State& run) { one_vm_event(run, false, false); }
void BM_OneVmEvent_500Machines_LibraryPage(benchmark::State& run) { one_vm_event(run, true, false); }
void BM_OneVmEvent_500Machines_LibraryPage_WithFrame(benchmark::State& run) { one_vm_event(run, true, true); }
void BM_Burst500Events_ShellOnly(benchmark::State& run) { burst(run, false, false); }
void BM_Burst500Events_LibraryPage(benchmark::State& run) { burst(run, true, false); }
void BM_Burst500Events_LibraryPage_WithFrame(benchmark::State& run) { burst(run, true, true); }

}  // namespace

BENCHMARK(BM_OneVmEvent_500Machines_ShellOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneVmEvent_500Machines_LibraryPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneVmEvent_500Machines_LibraryPage_WithFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Burst500Events_ShellOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst500Events_LibraryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst500Events_LibraryPage_WithFrame)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
