#pragma once
// The Monitor tab: QEMU's own command line for a started machine, with a
// transcript of every exchange and the Up key bringing back earlier commands.

#include "shell/app_model.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

struct VmSummary;

// The monitor for a live machine that has finished starting, else a short explanation.
// Commands go to the model's engine.
Gtk::Widget* build_monitor_section(const AppModelPtr& model, const VmSummary& vm);

}  // namespace cv
