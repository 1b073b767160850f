#pragma once
// The Clone and export tab: cloning a stopped machine into the library (a full
// copy or a linked clone) and exporting it into a folder. Each runs as a job
// that the Jobs list follows; the tab only says that it started.

#include "shell/page_context.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

struct VmSummary;

Gtk::Widget* build_transfer_section(const PageContext& context, const VmSummary& vm);

}  // namespace cv
