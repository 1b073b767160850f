#pragma once
// The library page of the Home route: host notices, a spinner until the machine
// list arrives, the welcome of an empty library, the four summary tiles and one
// tile per machine in library order, followed by the add tile.
//
// Tiles are added in slices of at most kTileSliceBudget of main-thread time, the
// first at once and the rest on idle turns of the main loop, so that a large
// library never holds up a frame. A tile that is off screen, or a window that is
// hidden, is not refreshed: the newest summary waits until the tile can be seen.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/refptr.h>
#include <nlohmann/json_fwd.hpp>
#include <sigc++/connection.h>

#include "app/page.hpp"
#include "app/stat_tile.hpp"
#include "pages/machines/machine_tile.hpp"
#include "ui/tile_grid.hpp"

typedef struct _GdkSurface GdkSurface;

namespace Gtk {
class Box;
class Button;
class ScrolledWindow;
class Spinner;
}  // namespace Gtk

namespace cv {

// The main-thread time one slice of tile building may take.
inline constexpr std::chrono::milliseconds kTileSliceBudget{8};

class MachinesPage final : public Page, public std::enable_shared_from_this<MachinesPage> {
 public:
  MachinesPage();
  ~MachinesPage() override;

  Gtk::Widget& widget() override;
  std::string title() const override { return "Virtual machines"; }
  std::string subtitle() const override;
  std::vector<Gtk::Widget*> header_widgets() override;
  void update() override;

  // The tile of a machine, while the grid shows it (for tests and the benchmark).
  const MachineTile* tile(const std::string& id) const;
  // The library order the grid shows, or is being filled in.
  const std::vector<std::string>& tile_order() const { return tile_order_; }
  // True while tiles are still waiting for an idle slice.
  bool filling() const { return placed_ < tile_order_.size(); }
  std::size_t tiles_on_grid() const { return placed_; }
  bool welcome_shown() const;
  // Tests slow the fill down (zero: one tile per slice).
  void set_slice_budget(std::chrono::steady_clock::duration budget) { slice_budget_ = budget; }

 private:
  void build_welcome();
  // Appends tiles in library order until all are on the grid or `budget` is spent.
  void place_tiles(std::chrono::steady_clock::duration budget);
  void schedule_fill();
  // Whether a tile's content can be seen now: the window shown and not minimized,
  // the tile within the scrolled view (a tile not laid out yet counts as seen).
  bool page_seen() const;
  bool tile_seen(const MachineTile& tile) const;
  // Brings tiles that were left stale up to date once they can be seen.
  void refresh_stale_tiles();
  void refresh_stale_tiles_later();
  void watch_visibility();

  SummaryRow stats_;
  Glib::RefPtr<Gtk::ScrolledWindow> root_;
  Gtk::Box* host_box_ = nullptr;
  Gtk::Box* welcome_box_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  TileGrid tile_grid_;
  std::map<std::string, std::unique_ptr<MachineTile>> tiles_;
  std::vector<std::string> tile_order_;
  std::chrono::steady_clock::duration slice_budget_ = kTileSliceBudget;
  std::vector<VmSummary> due_;      // per tile_order_ entry: the summary its tile is to show
  std::size_t placed_ = 0;          // tile_order_[0, placed_) are on the grid
  std::set<std::string> stale_;     // on the grid, but behind their summary in due_
  sigc::connection fill_idle_;
  sigc::connection stale_idle_;
  std::vector<sigc::connection> watches_;
  unsigned long surface_watch_ = 0;  // "notify::state" of the window's surface
  GdkSurface* watched_surface_ = nullptr;
  std::optional<bool> last_welcome_;
  std::string last_subtitle_;
  std::shared_ptr<const nlohmann::json> shown_host_;  // the host facts the notices show
  Glib::RefPtr<Gtk::Button> import_button_;
  Glib::RefPtr<Gtk::Button> new_button_;
};

// The Home page, already updated once from the application state.
PagePtr build_machines_page();

}  // namespace cv
