// Main-thread time of the library page's update for one "vm" event, with 100 and
// with 1000 machines in the library, the page shown in a window: the grid keeps its
// entries and only the tile bound to the changed machine is touched, so the two
// sizes cost nearly alike (what grows is sorting the copied machine list). Needs a
// display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include "history/usage_history.hpp"
#include "pages/machines/machines_page.hpp"
#include "shell/app_state.hpp"

namespace {

cv::VmSummary machine(int i) {
  cv::VmSummary vm;
  char id[16];
  std::snprintf(id, sizeof id, "vm-%03d", i);
  vm.id = id;
  vm.name = "Machine " + std::to_string(i);
  vm.state = i % 2 ? cv::MachineState::Running : cv::MachineState::Stopped;
  vm.memory_mib = 1024;
  vm.vcpus = 2;
  vm.console = true;
  vm.problems = std::vector<cv::Problem>{};
  if (vm.state == cv::MachineState::Running) {
    vm.accel = "kvm";
    vm.cpu_percent = 10;
    vm.uptime_s = 100;
    vm.rss_mib = 300;
    vm.forwards = std::vector<cv::RuntimeForward>{{std::nullopt, "tcp", "127.0.0.1", 2222 + i, 22}};
  } else {
    vm.disk_bytes = 1 << 30;
  }
  return vm;
}

// Runs the main loop until nothing is pending or `limit` passed.
void drain(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

void BM_LibraryUpdateOneVmEvent(benchmark::State& st) {
  const int machines = static_cast<int>(st.range(0));
  gtk_init();
  Gtk::init_gtkmm_internals();
  auto state = std::make_shared<cv::AppState>();
  state->vm_list_loaded = true;
  cv::install_app(state);
  {
    auto vms = state->vms.write();
    for (int i = 0; i < machines; ++i) {
      auto vm = machine(i);
      cv::record_history_sample(vm);
      (*vms)[vm.id] = vm;
    }
  }
  cv::PagePtr page = cv::build_machines_page();
  auto* window = new Gtk::Window();
  window->set_default_size(1180, 780);
  window->set_child(page->widget());
  window->present();
  drain(std::chrono::milliseconds(1500));  // laid out and painted: the visible tiles bound
  int tick = 0;
  for (auto _ : st) {
    // One event: a running machine's usage moved (the engine's 1 s sample).
    cv::VmSummary vm = machine(1);
    vm.cpu_percent = 10 + (++tick % 50);
    vm.uptime_s = 100 + tick;
    cv::record_history_sample(vm);
    state->vms.write()->insert_or_assign(vm.id, vm);
    page->update();
  }
  window->unset_child();
  window->destroy();
  page.reset();
  drain(std::chrono::milliseconds(100));
}
BENCHMARK(BM_LibraryUpdateOneVmEvent)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
