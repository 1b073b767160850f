/*
 * Turns a machine's problems into notices and carries out what their buttons ask for. Filling the
 * box replaces all its notices. The handlers hold the machine id and, for a dismissal, the problem
 * code, so they need no Problem record afterwards; a relaunch goes through send_power_action, a
 * dismissal to the engine on a worker.
 */
#include "pages/vm/problem_notices.hpp"

#include <algorithm>

#include <gtkmm/box.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/vm_summary.hpp"
#include "pages/vm/vm_page_text.hpp"
#include "ui/dialogs.hpp"
#include "ui/notice.hpp"

namespace cv {

namespace {
// A missing action list offers nothing, just like an empty one.
bool offers(const Problem& p, const char* action) {
  return p.actions && std::find(p.actions->begin(), p.actions->end(), action) != p.actions->end();
}
}  // namespace

void relaunch_from_notice(const std::string& vm_id) { send_power_action(vm_id, "relaunch"); }

void dismiss_from_notice(const AppModel& model, const std::string& vm_id, const std::string& code) {
  std::optional<EngineClient> client = model.engine();
  if (!client) return;
  run_on_worker(
      [client = std::move(*client), vm_id, code]() mutable {
        return dismiss_problem_call(std::move(client), vm_id, code);
      },
      // Success and failure alike show nothing: a refused dismissal leaves the notice.
      [](Result<Json>) {});
}

void fill_problem_notices(Gtk::Box& box, const AppModelPtr& model, const std::string& vm_id,
                          const std::vector<Problem>& problems) {
  remove_all_children(box);
  for (const Problem& p : problems) {
    std::optional<NoticeAction> action;
    if (offers(p, "relaunch")) {
      action = NoticeAction{"Relaunch", std::make_shared<std::function<void()>>(
                                            [vm_id] { relaunch_from_notice(vm_id); })};
    }
    // Stays null without "dismiss", as the action stays empty without "relaunch"; the two are
    // tested separately, so a notice can have both.
    NoticeCloseHandler close;
    if (offers(p, "dismiss")) {
      close = std::make_shared<std::function<void()>>(
          [model, vm_id, code = p.code] { dismiss_from_notice(*model, vm_id, code); });
    }
    box.append(*notice_widget(problem_notice_kind(p.severity), problem_title(p.code), p.message,
                              std::move(action), std::move(close)));
  }
}

}  // namespace cv
