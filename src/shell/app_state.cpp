#include "shell/app_state.hpp"

#include <cstdio>
#include <cstdlib>



namespace cv {

namespace {
// Never destroyed: the state lives until the process ends, and its widgets must
// not be torn down during static destruction, after GTK is gone.
thread_local AppStatePtr* g_slot_storage = nullptr;

AppStatePtr& slot() {
  if (!g_slot_storage) g_slot_storage = new AppStatePtr();
  return *g_slot_storage;
}
}  // namespace

AppState::AppState() = default;

AppState::~AppState() = default;

AppStatePtr app() {
  const AppStatePtr& g_slot = slot();
  if (!g_slot) {
    std::fprintf(stderr, "app\n");
    std::abort();
  }
  return g_slot;
}

bool has_app() { return g_slot_storage && *g_slot_storage != nullptr; }

void install_app(AppStatePtr state) {
  AppStatePtr previous = std::move(slot());
  slot() = std::move(state);
}

std::optional<EngineClient> engine_client(const AppState& state) { return state.model->engine(); }

}  // namespace cv
