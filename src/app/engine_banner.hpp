#pragma once

#include <chrono>

#include "shell/app_state.hpp"

namespace cv {

// A lost event stream is usually back within one reconnect pause (1.5 s): the
// "Reconnecting" notice waits this long, so a quick return never moves the page.
inline constexpr std::chrono::milliseconds kReconnectingNoticeDelay{3000};

// Redraws the strip between the content header and the page: the engine's
// start error, "Reconnecting to Corrivan…" once the event stream has been down
// for kReconnectingNoticeDelay, or nothing.
void show_engine_banner(AppState& state);

// For tests: true while the reconnecting notice waits to be shown.
bool engine_banner_waiting();

}  // namespace cv
