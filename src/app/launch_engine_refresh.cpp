/*
 * Reloads the machine list and host facts through the state's engine client; without one, nothing
 * happens.
 */
#include "app/engine_connection.hpp"
#include "app/spawn_on_main.hpp"
#include "shell/launchers.hpp"

namespace cv {

void spawn_engine_refresh(AppState& state) {
  std::optional<EngineClient> client = engine_client(state);
  if (!client) return;
  spawn_on_main([client = std::move(*client)]() mutable { refresh_vms(std::move(client)); });
}

}  // namespace cv
