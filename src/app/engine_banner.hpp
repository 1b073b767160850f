#pragma once

#include "app/app_state.hpp"

namespace cv {

// Redraws the strip between the content header and the page: the engine's
// start error, "Reconnecting to Corrivan…" while the event stream is down, or nothing.
void show_engine_banner(AppState& state);

}  // namespace cv
