#include "app/engine_connection.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/engine_banner.hpp"
#include "app/event_loop.hpp"
#include "app/page_builders.hpp"
#include "app/sidebar.hpp"
#include "engine/client/discovery.hpp"
#include "engine/client/event_stream.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/vm_summary.hpp"
#include "history/usage_history.hpp"
#include "shell/job_map.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"
#include "ui/theme.hpp"

namespace cv {

namespace {
// The one engine-event thread of the process; joined by stop_event_thread.
std::unique_ptr<EventStreamThread> g_event_thread;

// An engine this process found or started is found or started again when it goes;
// one named by CORRIVAN_ENGINE_URL belongs to whoever set it, and is only waited for.
EventStreamSettings reconnect_settings() {
  EventStreamSettings settings;
  if (!std::getenv("CORRIVAN_ENGINE_URL")) settings.find_or_start = [] { return start_or_attach_engine(); };
  return settings;
}

struct Attached {
  Result<EngineClient, std::string> engine;
  std::optional<VmsAndHost> library;  // the first load, on the same worker turn
  static Attached from_fault(const EngineError& e) { return Attached{make_error(e.message), std::nullopt}; }
};
}  // namespace

namespace {

// An early connection (connect_engine_early) not taken over by a window yet.
bool g_early_pending = false;

void follow_attached(Attached attached) {
  if (!has_app()) return;  // no window came (another instance was shown instead)
  AppStatePtr state = app();
  if (!attached.engine.ok()) {
    state->model->set_engine_error(attached.engine.error());
    show_engine_banner(*state);
    refresh_current_page(*state);
    return;
  }
  EngineClient client = attached.engine.value();
  state->model->set_engine(client);
  // The library first: the window's first frame can show it.
  if (attached.library) apply_vms_refresh(*state, std::move(*attached.library));
  // What was built while the engine was being found loads now.
  if (PagePtr page = state->current_page.get()) page->on_engine_ready();
  if (shell_hooks().load_open_settings_window) shell_hooks().load_open_settings_window();
  AppEventChannel channel = make_app_event_channel();
  stop_event_thread();
  g_event_thread = std::make_unique<EventStreamThread>(client, std::move(channel.sender), state->quitting,
                                                       reconnect_settings());
  start_app_event_loop(std::move(channel.receiver));
  load_settings_and_jobs(client);
}

void start_connection() {
  run_on_worker(
      [] {
        Attached attached{start_or_attach_engine(), std::nullopt};
        if (attached.engine.ok()) attached.library = fetch_vms_call(attached.engine.value());
        return attached;
      },
      &follow_attached);
}

}  // namespace

void connect_engine() {
  // Its outcome comes on the main loop, which turns only once the window is built.
  if (std::exchange(g_early_pending, false)) return;
  start_connection();
}

void connect_engine_early() {
  g_early_pending = true;
  start_connection();
}

void refresh_vms(EngineClient client) {
  run_on_worker([client = std::move(client)] { return fetch_vms_call(client); },
                [](VmsAndHost reply) { apply_vms_refresh(*app(), std::move(reply)); });
}

void apply_vms_refresh(AppState& state, VmsAndHost reply) {
  if (reply.host.ok()) state.model->set_host(std::make_shared<const nlohmann::json>(std::move(reply.host.value())));
  if (reply.vms.ok()) {
    std::map<std::string, VmSummary> machines;
    for (auto& summary : reply.vms.value()) {
      record_history_sample(summary);
      std::string id = summary.id;
      machines.insert_or_assign(std::move(id), std::move(summary));  // a later duplicate wins
    }
    state.model->replace_machines(std::move(machines));
  } else {
    std::fprintf(stderr, "Corrivan: %s\n", reply.vms.error().message.c_str());
  }
  rebuild_sidebar(state);
  refresh_current_page(state);
  refresh_page_header(state);
}

void load_settings_and_jobs(EngineClient client) {
  run_on_worker([client = std::move(client)] { return fetch_settings_and_jobs_call(client); },
                [](SettingsAndJobs reply) { apply_settings_and_jobs(*app(), std::move(reply)); });
}

void apply_settings_and_jobs(AppState& state, SettingsAndJobs reply) {
  if (reply.settings.ok()) {
    const nlohmann::json& settings = reply.settings.value();
    apply_theme(state.automation, json_text_or_empty(settings, "theme"));
    state.model->set_settings(std::make_shared<const nlohmann::json>(std::move(reply.settings.value())));
  }
  if (reply.jobs.ok())
    for (const Job& job : reply.jobs.value()) apply_job_update(state, job);
}

void stop_event_thread() {
  if (g_event_thread) {
    g_event_thread->stop_and_join();
    g_event_thread.reset();
  }
}

}  // namespace cv
