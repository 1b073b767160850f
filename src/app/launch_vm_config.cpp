// Kept apart from the other launchers: its future belongs to the automation
// modes, so this file links only into programs that read a machine's setting.
#include "app/spawn_on_main.hpp"
#include "engine/client/paths.hpp"
#include "shell/launchers.hpp"

namespace cv {

ConfigFlagCell read_vm_config(const std::string& id, const std::pair<std::string, std::string>& key) {
  auto cell = std::make_shared<std::optional<bool>>();
  std::optional<EngineClient> client = engine_client(*app());
  if (!client) return cell;
  spawn_on_main([client = std::move(*client), path = vm_path(id), cell, key]() mutable {
    load_exercise_config_value(std::move(client), std::move(path), std::move(cell), std::move(key));
  });
  return cell;
}

}  // namespace cv
