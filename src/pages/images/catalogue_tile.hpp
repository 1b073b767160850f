#pragma once
// One tile of the catalogue: logo, label and chips, one body line (progress, the
// failure, or a guide's note), the publisher's link and the action for the
// entry's download state.

#include <functional>

namespace Gtk {
class Box;
}

namespace cv {

struct CatalogEntry;
struct Job;

struct CatalogueTileActions {
  std::function<void()> download;  // "Download" and "Try again"
  std::function<void()> cancel;    // "Cancel" while the job runs
};

// `job` is the entry's download job, or null; `in_library` when an image came from it.
Gtk::Box* catalogue_tile(const CatalogEntry& entry, const Job* job, bool in_library, CatalogueTileActions actions);

}  // namespace cv
