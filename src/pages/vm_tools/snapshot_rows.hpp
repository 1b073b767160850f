#pragma once
// The Snapshots tab's list order, row subtitles and the proposed name of a new
// snapshot. No widgets.

#include <string>
#include <string_view>
#include <vector>

#include "engine/records/vm_snapshot.hpp"

typedef struct _GDateTime GDateTime;

namespace cv {

// Dated snapshots first, newest first by their date text; undated ones after
// them in the engine's order.
std::vector<VmSnapshot> snapshots_newest_first(std::vector<VmSnapshot> snapshots);

// An ISO 8601 date with a zone, in local time as "5 Mar 2025, 14:07"; any
// other text as it is.
std::string snapshot_date_text(std::string_view date);
// The date text, then " · with memory ({size})" when the snapshot saved memory.
std::string snapshot_subtitle(const VmSnapshot& snapshot);

// "snapshot-%Y%m%d-%H%M" of `now` (local time), or "snapshot" without one.
std::string default_snapshot_name(GDateTime* now);

}  // namespace cv
