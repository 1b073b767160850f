#pragma once
// One tile of the catalogue: logo, label and chips, one body line (progress, the
// failure, or a guide's note), the publisher's link and the action for the
// entry's download state.

#include <functional>

namespace Gtk {
class Box;
class Label;
class ProgressBar;
}

namespace cv {

struct CatalogEntry;
struct Job;

struct CatalogueTileActions {
  std::function<void()> download;  // "Download" and "Try again"
  std::function<void()> cancel;    // "Cancel" while the job runs
};

struct CatalogueTile {
  Gtk::Box* box = nullptr;
  // While a download runs: its bar and the line under it, updated in place.
  Gtk::ProgressBar* bar = nullptr;
  Gtk::Label* progress = nullptr;
};

// `job` is the entry's download job, or null; `in_library` when an image came from it.
CatalogueTile catalogue_tile(const CatalogEntry& entry, const Job* job, bool in_library, CatalogueTileActions actions);
// A running download's newer figures on its tile, without building it again (so
// the keyboard focus on its Cancel stays where it is).
void show_download_progress(const CatalogueTile& tile, const CatalogEntry& entry, const Job& job);

}  // namespace cv
