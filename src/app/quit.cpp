/*
 * Handles the quit action and the closing of the main window: both set the quitting flag first,
 * then decide by different rules whether the engine stops too.
 */
#include "app/quit.hpp"

#include <cstdlib>

#include <gtkmm/application.h>
#include <nlohmann/json.hpp>

#include "engine/client/discovery.hpp"
#include "engine/records/json_members.hpp"

namespace cv {

std::optional<bool> close_to_tray_setting(const AppState& state) {
  JsonValuePtr settings = state.model->settings();
  return json_bool(*settings, "close_to_tray");
}

bool close_stops_engine(std::optional<bool> close_to_tray, bool engine_started_here, bool engine_url_set) {
  // An empty optional does not equal false, so settings without the value leave the engine
  // running; it takes an explicit false, together with the other two conditions.
  return close_to_tray == false && engine_started_here && !engine_url_set;
}

void on_quit_action() {
  AppStatePtr state = app();
  state->quitting.set();
  if (!state->automation) stop_engine_on_exit();
  state->application->quit();
}

bool on_close_request() {
  AppStatePtr state = app();
  const std::optional<bool> close_to_tray = close_to_tray_setting(*state);
  state->quitting.set();
  // An empty CORRIVAN_ENGINE_URL counts as set.
  if (close_stops_engine(close_to_tray, engine_started_here(), std::getenv("CORRIVAN_ENGINE_URL") != nullptr))
    stop_engine_on_exit();
  return false;
}

}  // namespace cv
