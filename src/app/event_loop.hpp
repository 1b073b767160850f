#pragma once
// Applies the engine-event thread's AppEvent values to the state and the window.

#include <vector>

#include "engine/client/app_event.hpp"
#include "shell/app_state.hpp"

namespace cv {

// Receives events until the channel closes. Events that arrive together are
// applied in one main-loop turn: the machine map, history and jobs follow
// every event in order; the sidebar is rebuilt and the page told once per batch.
void start_app_event_loop(AppEventReceiver receiver);

// Applies a batch of events in order (the loop's step; benchmarks and tests call it).
void apply_app_events(AppState& state, std::vector<AppEvent> events);

}  // namespace cv
