// Main-thread time of the Overview tab following one usage event: the machine's
// summary changed (processor use and uptime, as the engine's 1 s sample does),
// the reading goes into the usage history (full: 240 samples) and the tab
// redraws its facts and both charts; the ports card and the notes, unchanged,
// are left alone. Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include "engine/records/vm_summary.hpp"
#include "history/usage_history.hpp"
#include "pages/vm_tools/overview_tab.hpp"
#include "shell/page_context.hpp"

namespace {

cv::VmSummary running_machine(int tick) {
  cv::VmSummary vm;
  vm.id = "bench";
  vm.name = "Bench";
  vm.state = cv::MachineState::Running;
  vm.accel = "kvm";
  vm.accel_fell_back = false;
  vm.pid = 4242;
  vm.uptime_s = 1000 + tick;
  vm.cpu_percent = 20 + tick % 60;
  vm.memory_mib = 4096;
  vm.rss_mib = 1500 + tick % 100;
  vm.vcpus = 4;
  vm.console = true;
  vm.disk_bytes = 8LL << 30;
  vm.problems = std::vector<cv::Problem>{};
  vm.forwards = std::vector<cv::RuntimeForward>{{std::nullopt, "tcp", "127.0.0.1", 2222, 22},
                                                {std::nullopt, "tcp", "127.0.0.1", 3390, 3389}};
  return vm;
}

void BM_OverviewFollowsOneUsageEvent(benchmark::State& st) {
  gtk_init();
  Gtk::init_gtkmm_internals();
  auto model = std::make_shared<cv::AppModel>();  // no engine: nothing is requested
  // A full history: the engine's readings of the last two minutes, one a second.
  cv::forget_history("bench");
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(119);
  for (int i = 0; i < 119; ++i) cv::record_history_sample_at(running_machine(i), start + std::chrono::seconds(i));

  Gtk::Window window;
  window.set_default_size(1100, 800);
  cv::OverviewTabPtr tab = cv::build_vm_overview(cv::PageContext{model, nullptr}, running_machine(0), {});
  window.set_child(*tab->root);
  window.present();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  int tick = 119;
  for (auto _ : st) {
    const cv::VmSummary vm = running_machine(++tick);
    cv::record_history_sample(vm);
    cv::build_vm_facts(*tab, vm);
    if (st.range(0)) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  st.counters["samples"] = static_cast<double>(cv::history_samples("bench").size());
  window.destroy();
}
BENCHMARK(BM_OverviewFollowsOneUsageEvent)->Arg(0)->Arg(1)->ArgName("with_main_loop")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
