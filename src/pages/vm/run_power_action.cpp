// The power-action task the launcher spawns: one request, failures in a dialog.
#include <gtkmm/applicationwindow.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "shell/launchers.hpp"
#include "ui/dialogs.hpp"

namespace cv {

void run_power_action(EngineClient client, std::string id, std::string action) {
  run_on_worker(
      [client = std::move(client), id = std::move(id), action = std::move(action)]() mutable {
        return post_power_action_call(std::move(client), std::move(id), std::move(action));
      },
      [](Result<Json> reply) {
        // Success shows nothing: the new state arrives through the event stream.
        if (reply.ok()) return;
        show_error_dialog(power_dialog_parent(), "Corrivan couldn't do that", reply.error().message);
      });
}

}  // namespace cv
