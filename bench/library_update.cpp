// Main-thread time of the library page's update for one "vm" event, with 100 and
// with 1000 machines in the library, the page shown in a window: the grid keeps its
// entries and only the tile bound to the changed machine is touched, so the two
// sizes cost nearly alike. The page is built against a model of its own, which the
// event reaches as the shell's event loop would put it there. Needs a display (run
// under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include "history/usage_history.hpp"
#include "pages/machines/machines_page.hpp"
#include "shell/app_model.hpp"
#include "shell/page_context.hpp"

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

// A shell that shows nothing: the benchmark has no window of the application's.
class QuietShell final : public cv::PageShell {
 public:
  void show(cv::Route) override {}
  void show_with_notice(cv::Route, cv::ViewNotice) override {}
  void refresh_header() override {}
  void follow_tab(const std::string&, const std::string&) override {}
  Gtk::Window* window() const override { return nullptr; }
  bool on_screen(const cv::Page&) const override { return true; }
};

void BM_LibraryUpdateOneVmEvent(benchmark::State& st) {
  const int machines = static_cast<int>(st.range(0));
  gtk_init();
  Gtk::init_gtkmm_internals();
  auto model = std::make_shared<cv::AppModel>();
  std::map<std::string, cv::VmSummary> library;
  for (int i = 0; i < machines; ++i) {
    auto vm = machine(i);
    cv::record_history_sample(vm);
    library[vm.id] = vm;
  }
  model->replace_machines(std::move(library));
  cv::PagePtr page = cv::build_machines_page({model, std::make_shared<QuietShell>()});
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
    model->put_machine(std::move(vm));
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
