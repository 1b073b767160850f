#pragma once
// The Snapshots tab: the disk snapshots of a machine, taken, reverted and deleted
// while it is stopped. Each change runs as a job; the list reloads when it ends.

#include "shell/page_context.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

struct VmSummary;

Gtk::Widget* build_snapshots_section(const PageContext& context, const VmSummary& vm);

}  // namespace cv
