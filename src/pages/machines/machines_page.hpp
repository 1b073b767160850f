#pragma once
// The library page of the Home route: host notices, a spinner until the machine
// list arrives, the welcome of an empty library, the four summary tiles and one
// tile per machine in library order, followed by the add tile.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "app/page.hpp"
#include "app/stat_tile.hpp"
#include "pages/machines/machine_tile.hpp"
#include "ui/tile_grid.hpp"

namespace Gtk {
class Box;
class Button;
class ScrolledWindow;
class Spinner;
}  // namespace Gtk

namespace cv {

class MachinesPage final : public Page, public std::enable_shared_from_this<MachinesPage> {
 public:
  MachinesPage();

  Gtk::Widget& widget() override;
  std::string title() const override { return "Virtual machines"; }
  std::string subtitle() const override;
  std::vector<Gtk::Widget*> header_widgets() override;
  void update() override;

  // The tile of a machine, while the grid shows it (for tests and the benchmark).
  const MachineTile* tile(const std::string& id) const;
  const std::vector<std::string>& tile_order() const { return tile_order_; }

 private:
  void build_welcome();

  SummaryRow stats_;
  Glib::RefPtr<Gtk::ScrolledWindow> root_;
  Gtk::Box* host_box_ = nullptr;
  Gtk::Box* welcome_box_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  TileGrid tile_grid_;
  std::map<std::string, std::unique_ptr<MachineTile>> tiles_;
  std::vector<std::string> tile_order_;
  std::optional<bool> last_welcome_;
  std::string last_subtitle_;
  Glib::RefPtr<Gtk::Button> import_button_;
  Glib::RefPtr<Gtk::Button> new_button_;
};

// The Home page, already updated once from the application state.
PagePtr build_machines_page();

}  // namespace cv
