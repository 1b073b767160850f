// The scripted exercise's configuration read: GET the machine, take the boolean
// at config[section][member]; anything missing or not a boolean reads false. A
// failed request leaves the cell unset, so the check waiting on it fails.
#include <nlohmann/json.hpp>

#include "automation/exercise.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "shell/launchers.hpp"

namespace cv {

bool config_flag_value(const nlohmann::json& reply, const std::pair<std::string, std::string>& key) {
  const nlohmann::json* section = json_member(json_object_member(reply, "config"), key.first);
  return section && json_true(*section, key.second);
}

void load_exercise_config_value(EngineClient client, std::string path, ConfigFlagCell cell,
                                std::pair<std::string, std::string> key) {
  run_on_worker(
      [client = std::move(client), path = std::move(path)]() mutable {
        return get_json_call(std::move(client), std::move(path));
      },
      [cell = std::move(cell), key = std::move(key)](Result<Json> reply) {
        if (reply.ok()) *cell = config_flag_value(reply.value(), key);
      });
}

}  // namespace cv
