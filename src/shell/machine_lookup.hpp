#pragma once
// Looking a machine up in the model, as the machine views do before
// acting on it (buttons and menus hold only its id).

#include <optional>
#include <string>

namespace cv {

class AppModel;
struct VmSummary;

// A copy of the machine's summary from the machine map, or none when it has gone.
std::optional<VmSummary> find_machine(const AppModel& model, const std::string& id);

// Whether two summaries draw the same logo (absent hint or template counts as empty).
bool same_logo(const VmSummary& a, const VmSummary& b);

}  // namespace cv
