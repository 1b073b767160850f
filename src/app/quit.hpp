#pragma once
// Quit and window close.

#include <optional>

#include "shell/app_state.hpp"

namespace cv {

// The "quit" action: stops the event thread and, unless an automation mode
// runs, the engine named in the hand-off file; then ends the application.
void on_quit_action();
// The main window's "close-request": always lets the window close; stops the
// engine only when "close_to_tray" is false, this process started the engine
// and CORRIVAN_ENGINE_URL is not set.
bool on_close_request();

// "close_to_tray" when the settings are an object holding it as a boolean.
std::optional<bool> close_to_tray_setting(const AppState& state);
// Whether closing the window stops the engine.
bool close_stops_engine(std::optional<bool> close_to_tray, bool engine_started_here, bool engine_url_set);

}  // namespace cv
