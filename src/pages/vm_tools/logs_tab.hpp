#pragma once
// The Logs tab: the end of the machine's QEMU log or of its serial console,
// refreshed every 2000 ms while the tab is on screen.

#include <memory>
#include <string>

#include "engine/client/engine_error.hpp"
#include "pages/vm_tools/text_areas.hpp"
#include "shell/app_model.hpp"

#include <nlohmann/json_fwd.hpp>

namespace Gtk {
class Widget;
}

namespace cv {

// The tab's state, shared by its toggles, its timer and its request.
struct LogsTab {
  std::string vm_id;
  std::string kind = "log";  // "log" or "serial"
  LineText text;
  bool fetching = false;  // one request at a time
  AppModelPtr model;      // whose engine it asks; none asks nothing
};

// Builds the tab, fetches once and starts its timer.
Gtk::Widget* build_logs_section(const AppModelPtr& model, const std::string& vm_id);

// One refresh: requests the current kind's tail unless a request is running.
void fetch_log_tail(const std::shared_ptr<LogsTab>& tab);
// The reply for `kind`: its lines, the kind's placeholder, or the error's message.
void show_log_tail(LogsTab& tab, const Result<nlohmann::json>& reply, const std::string& kind);

}  // namespace cv
