/*
 * Starts a power action on one machine, copying id and action because the work may outlive the
 * caller's references.
 */
#include "app/spawn_on_main.hpp"
#include "shell/launchers.hpp"

namespace cv {

void spawn_power_action(AppState& state, const std::string& id, const std::string& action) {
  std::optional<EngineClient> client = engine_client(state);
  if (!client) return;
  spawn_on_main([client = std::move(*client), id, action]() mutable {
    run_power_action(std::move(client), std::move(id), std::move(action));
  });
}

}  // namespace cv
