#pragma once
// The library page of the Home route: host notices, a spinner until the machine
// list arrives, the welcome of an empty library and the four summary tiles above a
// grid of one tile per machine in library order, followed by the add tile.
//
// The grid is a list view over a model of machine entries: widgets exist only for
// the tiles on screen and are recycled as the grid scrolls, so a large library
// costs what a window's worth of tiles costs. An event for one machine changes its
// entry, which refreshes the one tile bound to it; a tile that is off screen, or a
// window that is hidden, is not refreshed: its entry keeps the newest summary
// until the tile can be seen.
//
// The page follows its model's signals: a changed machine reaches its entry at
// once; the order, the summary tiles and the notices are brought up to date once
// per turn of the main loop, and only from what changed (the order is sorted again
// only when a machine came, went, or changed its name or state).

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

#include "pages/machines/library_item.hpp"
#include "pages/machines/machine_tile.hpp"
#include "shell/page.hpp"
#include "shell/page_context.hpp"
#include "shell/signal.hpp"
#include "ui/stat_tile.hpp"
#include "ui/tile_grid.hpp"

typedef struct _GdkSurface GdkSurface;

namespace Gtk {
class Box;
class Button;
class GridView;
class ListItem;
class ScrolledWindow;
class Spinner;
}  // namespace Gtk

namespace Gio {
template <typename T>
class ListStore;
}  // namespace Gio

namespace cv {

template <class T>
class SlicedListSync;

class MachinesPage final : public Page, public std::enable_shared_from_this<MachinesPage> {
 public:
  explicit MachinesPage(PageContext context);
  ~MachinesPage() override;

  Gtk::Widget& widget() override;
  std::string title() const override { return "Virtual machines"; }
  std::string subtitle() const override;
  std::vector<Gtk::Widget*> header_widgets() override;
  void update() override;

  // The tile bound to a machine, while the grid shows it (for tests and benchmarks).
  const MachineTile* tile(const std::string& id) const;
  // Machine tiles filled now: those on screen and a few beside them.
  std::size_t tiles_on_grid() const;
  // Whether the page will look at its stale tiles again without being asked (for tests).
  bool looks_again_soon() const { return stale_idle_.connected(); }
  // The scrolled window of the grid.
  Gtk::ScrolledWindow& grid_scroller() const { return *grid_scroll_; }
  Gtk::GridView& grid() const { return *grid_; }

 private:
  struct Cell;

  void follow_model();
  // Brings the order, the summary tiles, the welcome and the notices up to what
  // the model's signals said changed.
  void settle();
  void settle_later();
  void machine_changed(const VmSummary& before, const VmSummary& after);
  void build_welcome();
  void build_grid();
  // Brings the model to the library order, reusing the entries of machines kept.
  void place_head_column(bool above_grid);
  void place_entries(const std::vector<VmSummary>& machines);
  void bind_cell(Cell& cell, unsigned position);
  // From the cell's place in the model and the view's scroll position, before the
  // cells are laid out: whether a cell will be on screen (a row above and below count).
  bool likely_in_view(unsigned position) const;
  void refresh_cell(Cell& cell);
  // Whether a tile's content can be seen now: the window shown and not minimized,
  // the tile within the scrolled view (a tile not laid out yet counts as seen).
  bool page_seen() const;
  bool cell_seen(const Cell& cell) const;
  // Brings tiles that were left stale up to date once they can be seen.
  void refresh_stale_tiles();
  void refresh_stale_tiles_later();
  void watch_visibility();
  void open_menu_at_focus();

  AppModelPtr model_;
  PageShellPtr shell_;
  std::vector<Connection> model_watches_;
  // The machines in library order, kept up to date from the model's signals.
  std::vector<VmSummary> ordered_;
  bool order_due_ = true;    // sort ordered_ again from the model
  bool totals_due_ = true;   // a machine in ordered_ changed
  bool host_due_ = true;     // the host facts changed
  sigc::connection settle_idle_;
  SummaryRow stats_;
  Glib::RefPtr<Gtk::Box> root_;
  Gtk::ScrolledWindow* head_scroll_ = nullptr;
  // Holds the column above the grid while there is a grid: the toolkit's scrolled
  // window sizes its child for the child's natural width, so a notice that wraps
  // would be cut off at the bottom.
  Gtk::Box* head_box_ = nullptr;
  Gtk::Widget* head_column_ = nullptr;
  Gtk::ScrolledWindow* grid_scroll_ = nullptr;
  Gtk::GridView* grid_ = nullptr;
  Glib::RefPtr<Gio::ListStore<LibraryItem>> store_;
  std::unique_ptr<SlicedListSync<LibraryItem>> fill_;  // brings store_ to the library order
  bool keep_top_ = false;  // the view was at the top when the order last changed
  Gtk::Box* host_box_ = nullptr;
  Gtk::Box* welcome_box_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  std::map<std::string, Glib::RefPtr<LibraryItem>> entries_;  // by machine id
  Glib::RefPtr<LibraryItem> add_entry_;
  std::vector<std::string> tile_order_;  // the model's machine ids, in order: a new order splices
  std::set<Cell*> cells_;  // every cell the grid made, bound or not
  std::set<const Cell*> stale_;  // bound, but behind their entry (or not filled yet)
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

PagePtr build_machines_page(PageContext context);

}  // namespace cv
