#pragma once
// The engine connection at start-up and the machine-list refresh.

#include "engine/client/worker_calls.hpp"
#include "shell/app_state.hpp"

namespace cv {

// Finds or starts the engine on a worker thread; on success starts the event
// thread, the event loop and the first loads; on failure shows the banner.
void connect_engine();
// Starts connect_engine's work at process entry, before the toolkit and the application
// registration, which take a good part of a second: the library is then there for the
// window's first frame more often. The first window's connect_engine takes it over.
void connect_engine_early();
// Reloads the host facts and the machine list from the engine.
void refresh_vms(EngineClient client);
// Loads the settings (applying the theme) and the jobs, once after connecting.
void load_settings_and_jobs(EngineClient client);

// The follow-ups of the two loads, on the main thread.
void apply_vms_refresh(AppState& state, VmsAndHost reply);
void apply_settings_and_jobs(AppState& state, SettingsAndJobs reply);

// Tells the engine-event thread to stop and joins it (at quit, before the
// process leaves; also used by tests between windows).
void stop_event_thread();

}  // namespace cv
