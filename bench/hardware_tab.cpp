// The Hardware tab against the real engine, for a machine with 16 disks, 8
// network cards and 32 port forwards over the real capabilities of this
// computer's QEMU:
//   - main-thread time of a rebuild of every section (it follows a click), every
//     step at once (opening the tab spreads them over frames);
//   - main-thread time of the refresh after a save that does not rebuild
//     (devices summary and preview request; it runs on every spin step);
//   - a save's round trip, commit until the reply is stored, beside a bare
//     PUT of the same body.
// Needs a display (run under xvfb-run) and qemu-img.
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "engine/client/paths.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/command_line.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "pages/hardware/hardware_view.hpp"
#include "pages/hardware/request_queue.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"

namespace {

using nlohmann::json;
using cvtest::pump_until;

struct Fixture {
  cvtest::EngineRoot root;
  std::unique_ptr<cvtest::EngineProcess> engine;
  std::shared_ptr<cv::AppState> state;
  cv::HardwareViewPtr view;
  std::unique_ptr<Gtk::Window> window;
  bool ready = false;
};

json big_machine(const cvtest::EngineRoot& root) {
  json config = cvtest::tiny_machine("Big", "00000000-0000-4000-8000-00000000be01");
  config["machine"] = "q35";
  config["disks"] = json::array();
  for (int i = 0; i < 16; ++i) {
    const auto file = root.path / ("disk" + std::to_string(i) + ".qcow2");
    const std::string line = cv::join_args("qemu-img", {"create", "-q", "-f", "qcow2", file.string(), "16M"});
    if (std::system(line.c_str()) != 0) return json();
    config["disks"].push_back({{"file", file.string()}, {"format", "qcow2"}, {"bus", i % 4 ? "virtio" : "sata"}});
  }
  config["nics"] = json::array();
  for (int n = 0; n < 8; ++n) {
    json forwards = json::array();
    for (int f = 0; f < 4; ++f)
      forwards.push_back({{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0},
                          {"guest_port", 1000 + 10 * n + f}});
    config["nics"].push_back({{"model", "virtio-net-pci"}, {"mac", ""}, {"forwards", forwards}});
  }
  return config;
}

Fixture* g_fixture = nullptr;

Fixture& fixture() {
  static Fixture* f = g_fixture = [] {
    auto* fx = new Fixture;
    const json config = big_machine(fx->root);
    if (config.is_null()) return fx;
    cvtest::write_machine(fx->root, "big", config);
    fx->engine = std::make_unique<cvtest::EngineProcess>(fx->root);
    if (!fx->engine->wait_ready()) return fx;

    gtk_init();
    Gtk::init_gtkmm_internals();
    fx->state = std::make_shared<cv::AppState>();
    cv::install_app(fx->state);
    cv::EngineClient client(fx->engine->url(), fx->engine->token());
    fx->state->model->set_engine(client);
    auto host = cv::get_json_call(client, "api/host");
    auto vm = cv::get_json_call(client, "api/vms/big");
    if (!host.ok() || !vm.ok()) return fx;
    fx->state->model->set_host(std::make_shared<const json>(host.value()));
    auto summary = cv::vm_summary_from_value(vm.value().at("vm"));
    if (!summary.ok()) return fx;

    fx->window = std::make_unique<Gtk::Window>();
    fx->window->set_default_size(1180, 780);
    fx->view = cv::build_hardware_page(cv::page_context(*fx->state), summary.value(), std::nullopt);
    fx->window->set_child(*fx->view->root);
    fx->window->present();
    // Loaded, with the capabilities of the machine's build.
    fx->ready = pump_until([&] {
      return fx->view->queue->idle() && !fx->view->caps_by_install.empty() && fx->view->sections.count("delete");
    }, std::chrono::seconds(60));
    return fx;
  }();
  return *f;
}

// Lets the follow-ups of the measured step (previews, idle callbacks) finish
// outside the measurement.
void settle(Fixture& f) {
  pump_until([&] { return f.view->queue->idle() && !f.view->preview_in_flight && !g_main_context_pending(nullptr); },
             std::chrono::seconds(30));
}

void BM_HardwareRebuild(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.ready) {
    st.SkipWithError("no engine with capabilities");
    return;
  }
  for (auto _ : st) {
    cv::rebuild_hardware_view(*f.view);
    cv::finish_rebuild(*f.view);
    st.PauseTiming();
    settle(f);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_HardwareRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_HardwareRefreshAfterSave(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.ready) {
    st.SkipWithError("no engine with capabilities");
    return;
  }
  for (auto _ : st) {
    cv::refresh_after_save(*f.view);
    st.PauseTiming();
    settle(f);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_HardwareRefreshAfterSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_HardwareSaveRoundTrip(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.ready) {
    st.SkipWithError("no engine with capabilities");
    return;
  }
  std::int64_t memory = 64;
  for (auto _ : st) {
    memory = memory == 64 ? 128 : 64;
    cv::save_config(*f.view, cv::ConfigEdit::write({"memory_mib"}, memory), false, std::nullopt);
    if (!pump_until([&] { return f.view->config.value("memory_mib", 0) == memory; }, std::chrono::seconds(20))) {
      st.SkipWithError("the save was not stored");
      break;
    }
    st.PauseTiming();
    settle(f);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_HardwareSaveRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_BarePutOfTheSameBody(benchmark::State& st) {
  Fixture& f = fixture();
  if (!f.ready) {
    st.SkipWithError("no engine with capabilities");
    return;
  }
  std::optional<cv::EngineClient> client = cv::engine_client(*f.state);
  json body = f.view->config;
  std::int64_t memory = 64;
  for (auto _ : st) {
    memory = memory == 64 ? 128 : 64;
    body["memory_mib"] = memory;
    auto reply = cv::put_vm_config_call(*client, cv::vm_sub_path("big", "config"), body);
    if (!reply.ok() || reply.value().value("ok", false) != true) {
      st.SkipWithError(reply.ok() ? reply.value().dump().c_str() : reply.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_BarePutOfTheSameBody)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine goes before the process does.
  if (g_fixture) {
    if (g_fixture->view) g_fixture->view->attached = false;
    g_fixture->view.reset();
    g_fixture->engine.reset();
  }
  return 0;
}
