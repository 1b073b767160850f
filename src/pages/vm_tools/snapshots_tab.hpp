#pragma once
// The Snapshots tab: the disk snapshots of a machine, taken, reverted and deleted
// while it is stopped. Each change runs as a job; the list reloads when it ends.

namespace Gtk {
class Widget;
}

namespace cv {

struct VmSummary;

Gtk::Widget* build_snapshots_section(const VmSummary& vm);

}  // namespace cv
