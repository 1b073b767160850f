#include "app/event_loop.hpp"

#include <memory>

#include <glibmm/main.h>

#include "app/engine_banner.hpp"
#include "app/sidebar.hpp"
#include "app/view_changes.hpp"
#include "engine/records/vm_summary.hpp"
#include "history/usage_history.hpp"
#include "shell/job_map.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"

namespace cv {

namespace {

// What the sidebar shows of a machine: a change here needs a sidebar rebuild.
bool sidebar_shows_change(const VmSummary& before, const VmSummary& after) {
  return before.name != after.name || before.state != after.state || before.os_hint != after.os_hint ||
         before.template_id != after.template_id || sidebar_caption(before) != sidebar_caption(after);
}

struct BatchEffects {
  bool machines_changed = false;  // the page is told
  bool sidebar_changed = false;   // the sidebar is rebuilt
  bool engine_changed = false;    // the page is built again, reading from the new engine
};

void apply_one(AppState& state, AppEvent& event, BatchEffects& effects) {
  if (auto* updated = std::get_if<VmUpdated>(&event)) {
    record_history_sample(updated->vm);
    const VmSummary* before = state.model->machine(updated->vm.id);
    if (!before || sidebar_shows_change(*before, updated->vm)) effects.sidebar_changed = true;
    state.model->put_machine(std::move(updated->vm));
    effects.machines_changed = true;
  } else if (auto* removed = std::get_if<VmRemoved>(&event)) {
    if (state.model->machine(removed->id)) effects.sidebar_changed = true;
    state.model->remove_machine(removed->id);
    forget_history(removed->id);
    effects.machines_changed = true;
  } else if (auto* job = std::get_if<JobUpdated>(&event)) {
    apply_job_update(state, job->job);
  } else if (auto* connected = std::get_if<EngineConnected>(&event)) {
    if (connected->connected && !state.engine_connected) spawn_engine_refresh(state);
    state.engine_connected = connected->connected;
    show_engine_banner(state);
  } else if (auto* changed = std::get_if<EngineChanged>(&event)) {
    state.model->set_engine(changed->client);
    spawn_engine_refresh(state);
    effects.engine_changed = true;
  } else if (auto* failed = std::get_if<EngineStartFailed>(&event)) {
    state.model->set_engine_error(failed->message);
    show_engine_banner(state);
  }
}

// Events wait here until the batch is applied.
struct PendingEvents {
  std::vector<AppEvent> events;
  bool flush_scheduled = false;
};

// The receiving end of the current channel; it stays until a new loop starts.
std::unique_ptr<AppEventReceiver> g_receiver;

}  // namespace

void apply_app_events(AppState& state, std::vector<AppEvent> events) {
  BatchEffects effects;
  for (AppEvent& event : events) apply_one(state, event, effects);
  if (effects.sidebar_changed) rebuild_sidebar(state);
  // What the page loaded came from the engine that went (or its error): it is read again.
  if (effects.engine_changed) {
    show_view_again(state);
  } else if (effects.machines_changed) {
    refresh_current_page(state);
  }
}

void start_app_event_loop(AppEventReceiver receiver) {
  auto pending = std::make_shared<PendingEvents>();
  g_receiver = std::make_unique<AppEventReceiver>(std::move(receiver));
  g_receiver->attach(
      [pending](AppEvent event) {
        pending->events.push_back(std::move(event));
        if (pending->flush_scheduled) return;
        pending->flush_scheduled = true;
        // Runs once every event already queued on the main loop has arrived,
        // and before the next redraw.
        Glib::signal_idle().connect_once(
            [pending] {
              pending->flush_scheduled = false;
              std::vector<AppEvent> batch = std::move(pending->events);
              pending->events.clear();
              apply_app_events(*app(), std::move(batch));
            },
            Glib::PRIORITY_HIGH_IDLE);
      });
}

}  // namespace cv
