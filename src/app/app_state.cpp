/*
 * Keeps the application state in one slot per thread: app() must run on the thread that called
 * install_app, and aborts the process while the slot is empty.
 */
#include "app/app_state.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/sidebar_row.hpp"

namespace cv {

namespace {
thread_local AppStatePtr g_slot;
}

AppState::AppState() {
  host.set(json_null_value());
  settings.set(json_null_value());
}

AppState::~AppState() = default;

AppStatePtr app() {
  if (!g_slot) {
    std::fprintf(stderr, "app\n");
    std::abort();
  }
  return g_slot;
}

bool has_app() { return g_slot != nullptr; }

void install_app(AppStatePtr state) {
  // Released only on return, so the old state's destructor already finds the new one installed.
  AppStatePtr previous = std::move(g_slot);
  g_slot = std::move(state);
}

std::optional<EngineClient> engine_client(const AppState& state) { return state.engine.get(); }

JsonValuePtr json_null_value() {
  static const JsonValuePtr null_value = std::make_shared<const nlohmann::json>();
  return null_value;
}

}  // namespace cv
