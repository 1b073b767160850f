#pragma once
// The machine page's problem notices: one notice per problem the engine reports,
// with Relaunch and Dismiss where the engine allows them.

#include <string>
#include <vector>

#include "shell/app_model.hpp"

namespace Gtk {
class Box;
}

namespace cv {

struct Problem;

// Empties the box and appends one notice per problem, in the engine's order.
// A dismissal goes to the model's engine.
void fill_problem_notices(Gtk::Box& box, const AppModelPtr& model, const std::string& vm_id,
                          const std::vector<Problem>& problems);

// The "Relaunch" button: sent at once, without confirmation.
void relaunch_from_notice(const std::string& vm_id);
// The close button of a dismissable notice: asks the engine to drop the problem;
// the notice goes when a summary without it arrives.
void dismiss_from_notice(const AppModel& model, const std::string& vm_id, const std::string& code);

}  // namespace cv
