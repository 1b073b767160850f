#include "pages/machines/machines_page.hpp"

#include <algorithm>
#include <functional>

#include <gtk/gtk.h>
#include <gdkmm/surface.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <giomm/liststore.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/gridview.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/native.h>
#include <gtkmm/noselection.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/spinner.h>
#include <nlohmann/json.hpp>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/template_def.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/machines/host_facts.hpp"
#include "pages/machines/host_notices.hpp"
#include "pages/machines/library_totals.hpp"
#include "shell/library_order.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/list_sync.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tiles.hpp"
#include "ui/tooltip.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

// A button's handler that shows a route through the page's shell.
std::function<void()> shows(const PageShellPtr& shell, Route route) {
  return [weak = std::weak_ptr<PageShell>(shell), route = std::move(route)] {
    if (PageShellPtr held = weak.lock()) held->show(route);
  };
}

void update_tile_text(StatTile& tile, const StatTileText& text) {
  tile.value_label->set_text(text.value);
  tile.second_label->set_text(text.second);
  tile.second_label->set_visible(!text.second.empty());
  tile.detail_label->set_text(text.detail);
  set_tooltip(*tile.detail_label, text.detail);
  tile.detail_label->set_visible(!text.detail.empty());
  set_accessible_label(*tile.card, stat_tile_accessible_label(tile.caption, text));
}

// Fills the welcome's shortcuts with the engine's most useful templates.
void load_welcome_templates(EngineClient client, TileGrid grid, PageShellPtr shell, std::weak_ptr<MachinesPage> page) {
  run_on_worker([client = std::move(client)]() mutable { return fetch_templates_call(std::move(client)); },
                [grid, shell](Result<std::vector<TemplateDef>> reply) mutable {
                  if (!reply.ok()) return;  // no shortcuts, no message
                  const auto& templates = reply.value();
                  auto find = [&](const std::string& id) -> const TemplateDef* {
                    for (const auto& t : templates)
                      if (t.id == id) return &t;
                    return nullptr;
                  };
                  const char* mac = find("macos-vz") ? "macos-vz" : "macos";
                  for (const char* key : {"linux-cloud", "installer-iso", "windows", mac}) {
                    const TemplateDef* t = find(key);
                    if (!t) continue;
                    Gtk::Widget* row = os_tile_row(*t, false);
                    flow_box_append(grid, t->id, *row, shows(shell, Route::new_vm(t->id)));
                  }
                },
                std::move(page));
}

}  // namespace

// One widget of the grid, bound in turn to whichever entry scrolls into its place.
struct MachinesPage::Cell {
  Gtk::Box* root = nullptr;           // the list item's child, named after its entry
  std::unique_ptr<MachineTile> tile;  // built when the cell first shows a machine
  Gtk::Box* add = nullptr;            // built when the cell first shows the add tile
  Glib::RefPtr<LibraryItem> item;     // the entry bound now, if any
  sigc::connection changed;
  ~Cell() { changed.disconnect(); }
};

namespace {

constexpr const char* kCellKey = "cv-library-cell";
constexpr int kTileWidth = 280;
constexpr int kTileHeight = 184;
constexpr int kCellPadding = 6;  // the stylesheet's padding of a grid cell
// Three tiles of the least width fill the clamped column; more columns would only
// make the grid keep more cells bound.
constexpr int kMaxColumns = 3;

// The accessible object a screen reader lands on for a cell: the grid's own item
// widget around the cell's content.
void label_cell(Gtk::Box& root, const std::string& label) {
  if (Gtk::Widget* item = root.get_parent()) set_accessible_label(*item, label);
}

}  // namespace

MachinesPage::MachinesPage(PageContext context)
    : model_(std::move(context.model)), shell_(std::move(context.shell)), stats_(summary_row()) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  host_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  welcome_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  welcome_box_->set_visible(false);
  spinner_ = Gtk::make_managed<Gtk::Spinner>();
  spinner_->set_spinning(true);
  spinner_->set_halign(Gtk::Align::START);
  spinner_->set_margin_top(12);
  column->append(*host_box_);
  column->append(*spinner_);
  column->append(*welcome_box_);
  column->append(*stats_.grid.flow_box);

  // The column above the grid; it scrolls on its own only while there is no grid.
  Gtk::Widget* clamp = adw::clamp_new(1080, 1080);
  adw::clamp_set_child(*clamp, column);
  clamp->set_margin_top(20);
  clamp->set_margin_bottom(12);
  clamp->set_margin_start(24);
  clamp->set_margin_end(24);
  head_scroll_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  head_scroll_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  head_scroll_->set_propagate_natural_height(true);
  head_scroll_->set_vexpand(true);
  head_scroll_->set_child(*clamp);
  head_column_ = clamp;
  head_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  head_box_->set_visible(false);

  build_grid();

  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  root->set_hexpand(true);
  root->set_vexpand(true);
  root->append(*head_scroll_);
  root->append(*head_box_);
  root->append(*grid_scroll_);
  root_ = hold_widget(root);

  auto* import = Gtk::make_managed<Gtk::Button>("Import…");
  import->signal_clicked().connect(shows(shell_, Route::import_page()));
  import_button_ = hold_widget(import);
  auto* add = Gtk::make_managed<Gtk::Button>();
  add->set_icon_name("list-add-symbolic");
  add->set_tooltip_text("New virtual machine \u00b7 Ctrl+N");
  set_accessible_label(*add, "New virtual machine");
  add->signal_clicked().connect(shows(shell_, Route::new_vm()));
  new_button_ = hold_widget(add);
  watch_visibility();
  follow_model();
}

void MachinesPage::build_grid() {
  store_ = Gio::ListStore<LibraryItem>::create();
  add_entry_ = LibraryItem::add();
  auto factory = Gtk::SignalListItemFactory::create();
  // The handlers are cut in the destructor: the grid's items may outlive the page.
  watches_.push_back(factory->signal_setup().connect([this](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    auto* cell = new Cell;
    cell->root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    cell->root->add_css_class("cv-library-cell");
    cell->root->set_size_request(kTileWidth, kTileHeight);  // also while it waits to be filled
    list_item->set_child(*cell->root);
    cells_.insert(cell);
    g_object_set_data_full(G_OBJECT(list_item->gobj()), kCellKey, cell, +[](gpointer data) {
      delete static_cast<Cell*>(data);
    });
  }));
  watches_.push_back(factory->signal_teardown().connect([this](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    auto* cell = static_cast<Cell*>(g_object_get_data(G_OBJECT(list_item->gobj()), kCellKey));
    cells_.erase(cell);
    stale_.erase(cell);
  }));
  watches_.push_back(factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    auto* cell = static_cast<Cell*>(g_object_get_data(G_OBJECT(list_item->gobj()), kCellKey));
    if (!cell) return;
    cell->item = std::dynamic_pointer_cast<LibraryItem>(list_item->get_item());
    if (cell->item) bind_cell(*cell, list_item->get_position());
  }));
  watches_.push_back(factory->signal_unbind().connect([this](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    auto* cell = static_cast<Cell*>(g_object_get_data(G_OBJECT(list_item->gobj()), kCellKey));
    if (!cell) return;
    cell->changed.disconnect();
    cell->item.reset();
    cell->root->set_name("");
    stale_.erase(cell);
  }));

  grid_ = Gtk::make_managed<Gtk::GridView>(Gtk::NoSelection::create(store_), factory);
  grid_->set_min_columns(1);
  grid_->set_max_columns(kMaxColumns);
  grid_->set_single_click_activate(true);
  grid_->add_css_class("cv-library-grid");
  // The grid keeps the tiles it showed in view; a view at the top stays at the top
  // (machines that arrive before the first tile shown push it down, not the view).
  fill_ = std::make_unique<SlicedListSync<LibraryItem>>(store_, *grid_, [this] {
    if (keep_top_ && store_->get_n_items() > 0)
      gtk_widget_activate_action(GTK_WIDGET(grid_->gobj()), "list.scroll-to-item", "u", 0u);
  });
  set_accessible_label(*grid_, "Virtual machines");
  watches_.push_back(grid_->signal_activate().connect([this](guint position) {
    auto item = store_->get_item(position);
    if (!item) return;
    if (item->is_add()) {
      shell_->show(Route::new_vm());
    } else {
      shell_->open_vm_tab(item->key(), "overview");
    }
  }));
  // The keyboard's menu keys on a focused tile open its actions there.
  auto keys = Gtk::EventControllerKey::create();
  watches_.push_back(keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType mods) {
        if (!is_menu_key(keyval, mods)) return false;
        open_menu_at_focus();
        return true;
      },
      false));
  grid_->add_controller(keys);

  Gtk::Widget* clamp = adw::clamp_scrollable_new(1080 + 12, 1080 + 12, *grid_);
  // The cells' own padding makes the gaps between tiles; these margins line the
  // tiles up with the column above.
  clamp->set_margin_start(18);
  clamp->set_margin_end(18);
  grid_scroll_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  grid_scroll_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  grid_scroll_->set_hexpand(true);
  grid_scroll_->set_vexpand(true);
  grid_scroll_->set_child(*clamp);
  grid_scroll_->set_visible(false);
}

MachinesPage::~MachinesPage() {
  stale_idle_.disconnect();
  settle_idle_.disconnect();
  for (auto& c : watches_) c.disconnect();
  if (watched_surface_) g_signal_handler_disconnect(watched_surface_, surface_watch_);
  // The grid may outlive the page for a moment: its cells reach the page no more.
  for (Cell* cell : cells_) cell->changed.disconnect();
}

Gtk::Widget& MachinesPage::widget() { return *root_; }


std::string MachinesPage::subtitle() const { return host_info_text(*model_->host()); }

std::vector<Gtk::Widget*> MachinesPage::header_widgets() {
  // An empty library's welcome offers the same two actions.
  if (model_->machines_loaded() && model_->machines().empty()) return {};
  return {import_button_.get(), new_button_.get()};
}

const MachineTile* MachinesPage::tile(const std::string& id) const {
  for (const Cell* cell : cells_)
    if (cell->item && !cell->item->is_add() && cell->item->key() == id && cell->tile && *cell->tile->id == id)
      return cell->tile.get();
  return nullptr;
}

std::size_t MachinesPage::tiles_on_grid() const {
  std::size_t n = 0;
  for (const Cell* cell : cells_)
    if (cell->item && !cell->item->is_add() && tile(cell->item->key())) ++n;
  return n;
}

bool MachinesPage::likely_in_view(guint position) const {
  // Rows are of one height; the view's first allocation may not have come yet.
  constexpr double kRow = kTileHeight + 2 * kCellPadding;
  const int width = grid_->get_width();
  const int columns = width > 0 ? std::clamp(width / (kTileWidth + 2 * kCellPadding), 1, kMaxColumns) : kMaxColumns;
  auto adjustment = grid_scroll_->get_vadjustment();
  const double top = adjustment->get_value();
  const double page = adjustment->get_page_size() > 0 ? adjustment->get_page_size() : 1200;
  const double y = static_cast<double>(position / static_cast<guint>(columns)) * kRow;
  return y + kRow >= top - kRow && y <= top + page + kRow;
}

void MachinesPage::bind_cell(Cell& cell, guint position) {
  LibraryItem& item = *cell.item;
  cell.root->set_name(item.key());
  if (item.is_add()) {
    if (!cell.add) {
      cell.add = add_tile("New virtual machine", kTileHeight, false);
      cell.add->set_size_request(kTileWidth, kTileHeight);
      cell.root->append(*cell.add);
    }
    cell.add->set_visible(true);
    if (cell.tile) cell.tile->card->set_visible(false);
    label_cell(*cell.root, "New virtual machine");
    return;
  }
  if (cell.add) cell.add->set_visible(false);
  cell.changed = item.signal_changed().connect([this, &cell] {
    if (page_seen() && cell_seen(cell)) {
      refresh_cell(cell);
    } else {
      stale_.insert(&cell);
    }
  });
  // The grid binds many more cells than the view shows: those off screen wait, as an
  // empty cell of the tile's size, until they are scrolled to.
  if (likely_in_view(position)) {
    refresh_cell(cell);
  } else {
    if (cell.tile) cell.tile->card->set_visible(false);
    stale_.insert(&cell);
    refresh_stale_tiles_later();
  }
}

void MachinesPage::refresh_cell(Cell& cell) {
  stale_.erase(&cell);
  if (!cell.item || cell.item->is_add()) return;
  const VmSummary& summary = cell.item->summary();
  if (!cell.tile) {
    cell.tile = build_machine_tile(PageContext{model_, shell_}, summary);
    cell.tile->card->set_size_request(kTileWidth, kTileHeight);
    cell.root->prepend(*cell.tile->card);  // the card comes first in a cell
  } else {
    vm_tile(*cell.tile, summary);
    cell.tile->card->set_visible(true);
  }
  label_cell(*cell.root, machine_tile_label(summary));
}

void MachinesPage::open_menu_at_focus() {
  GtkWidget* item = gtk_widget_get_focus_child(GTK_WIDGET(grid_->gobj()));
  GtkWidget* root = item ? gtk_widget_get_first_child(item) : nullptr;
  for (Cell* cell : cells_) {
    if (GTK_WIDGET(cell->root->gobj()) != root || !cell->item || cell->item->is_add() || !cell->tile) continue;
    row_context_menu(*cell->tile->card, PageContext{model_, shell_}, cell->item->key(), 24, 24);
    return;
  }
}

void MachinesPage::build_welcome() {
  auto* title = Gtk::make_managed<Gtk::Label>("Welcome to Corrivan");
  title->add_css_class("title-2");
  title->set_xalign(0);
  title->set_margin_top(8);
  welcome_box_->append(*title);
  welcome_box_->append(*dim_label("Run Linux, Windows and other operating systems in virtual machines on this "
                                  "computer. Start with one of these; everything can be changed later."));
  TileGrid shortcuts = tile_grid(220);
  set_accessible_label(*shortcuts.flow_box, "Ways to start");
  welcome_box_->append(*shortcuts.flow_box);
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  actions->set_margin_top(4);
  auto* new_vm = Gtk::make_managed<Gtk::Button>("New virtual machine…");
  new_vm->signal_clicked().connect(shows(shell_, Route::new_vm()));
  auto* import = Gtk::make_managed<Gtk::Button>("Import…");
  import->signal_clicked().connect(shows(shell_, Route::import_page()));
  // Beside a caption wrapped to several lines in a narrow window, the buttons keep
  // their own height.
  for (Gtk::Button* button : {new_vm, import}) button->set_valign(Gtk::Align::CENTER);
  auto* hint = dim_label("Already have a virtual machine from another app? Import it.");
  hint->add_css_class("caption");
  hint->set_valign(Gtk::Align::CENTER);
  hint->set_hexpand(true);
  hint->set_xalign(0);
  actions->append(*new_vm);
  actions->append(*import);
  actions->append(*hint);
  welcome_box_->append(*actions);

  append_host_card(*welcome_box_, *model_->host());
  if (const auto& client = model_->engine())
    load_welcome_templates(*client, shortcuts, shell_, weak_from_this());
}

void MachinesPage::follow_model() {
  // The connections go with the page, so `this` is never reached late.
  model_watches_.push_back(model_->machine_added.connect([this](const VmSummary&) {
    order_due_ = true;
    settle_later();
  }));
  model_watches_.push_back(model_->machine_removed.connect([this](const std::string&) {
    order_due_ = true;
    settle_later();
  }));
  model_watches_.push_back(model_->machine_changed.connect(
      [this](const VmSummary& before, const VmSummary& after) { machine_changed(before, after); }));
  for (Signal<>* signal : {&model_->host_changed, &model_->machines_loaded_changed, &model_->engine_changed})
    model_watches_.push_back(signal->connect([this] {
      host_due_ = true;
      settle_later();
    }));
}

void MachinesPage::machine_changed(const VmSummary& before, const VmSummary& after) {
  // What sorts the library: the state's class and the name.
  if (before.name != after.name || before.state != after.state) order_due_ = true;
  if (!order_due_) {
    auto found = std::find_if(ordered_.begin(), ordered_.end(), [&](const VmSummary& vm) { return vm.id == after.id; });
    if (found == ordered_.end()) {
      order_due_ = true;
    } else {
      *found = after;
      if (auto entry = entries_.find(after.id); entry != entries_.end())
        entry->second->set_summary(after);  // refreshes the one tile bound to it, if any
    }
  }
  totals_due_ = true;
  settle_later();
}

void MachinesPage::settle_later() {
  if (settle_idle_.connected()) return;
  // Before the next redraw, once the batch of changes that came together is in.
  settle_idle_ = Glib::signal_idle().connect(
      [this] {
        settle();
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

void MachinesPage::update() { settle(); }

void MachinesPage::settle() {
  settle_idle_.disconnect();
  if (!order_due_ && !totals_due_ && !host_due_) return;
  const bool reorder = std::exchange(order_due_, false);
  if (reorder) {
    ordered_.clear();
    ordered_.reserve(model_->machines().size());
    for (const auto& [id, vm] : model_->machines()) ordered_.push_back(vm);
    sort_library(ordered_);
  }
  const bool totals = std::exchange(totals_due_, false) || reorder;
  host_due_ = false;
  const std::vector<VmSummary>& machines = ordered_;
  const std::size_t n = machines.size();
  const bool loaded = model_->machines_loaded();
  const bool has_error = model_->engine_error().has_value();

  const bool welcome_due = loaded && n == 0;
  spinner_->set_visible(!loaded && !has_error);
  welcome_box_->set_visible(welcome_due);
  if (welcome_due && !welcome_box_->get_first_child()) build_welcome();

  JsonValuePtr host = model_->host();
  std::string subtitle = host_info_text(*host);
  if (last_welcome_ != welcome_due || subtitle != last_subtitle_) {
    last_welcome_ = welcome_due;
    last_subtitle_ = std::move(subtitle);
    shell_->refresh_header();
  }

  if (!loaded) {
    stats_.grid.flow_box->set_visible(false);
  } else {
    stats_.grid.flow_box->set_visible(n > 0);
    if (n > 0 && totals) {
      const LibraryTotals totals = library_totals(machines, json_integer_member(*host, "memory_mib"));
      update_tile_text(stats_.tiles[0], totals.running);
      update_tile_text(stats_.tiles[1], totals.memory);
      update_tile_text(stats_.tiles[2], totals.disk);
      update_tile_text(stats_.tiles[3], totals.attention);
    }
  }

  // Rebuilt only when the host facts change: a rebuild repaints the page.
  if (!shown_host_ || *shown_host_ != *host) {
    fill_host_notices(*host_box_, *host);
    shown_host_ = host;
  }

  // With the grid below, the column takes the height it needs; alone (the welcome),
  // it takes the page and scrolls.
  grid_scroll_->set_visible(n > 0);
  place_head_column(n > 0);
  if (reorder) place_entries(machines);
}

void MachinesPage::place_head_column(bool above_grid) {
  if (head_box_->get_visible() == above_grid) return;
  Gtk::Widget& column = *head_column_;
  g_object_ref(column.gobj());  // kept alive between its two parents
  if (above_grid) {
    head_scroll_->unset_child();
    head_box_->append(column);
  } else {
    head_box_->remove(column);
    head_scroll_->set_child(column);
  }
  g_object_unref(column.gobj());
  head_box_->set_visible(above_grid);
  head_scroll_->set_visible(!above_grid);
}

void MachinesPage::place_entries(const std::vector<VmSummary>& machines) {
  std::vector<Glib::RefPtr<LibraryItem>> wanted;
  std::vector<std::string> ids;
  wanted.reserve(machines.size() + 1);
  ids.reserve(machines.size());
  std::map<std::string, Glib::RefPtr<LibraryItem>> kept;
  for (const VmSummary& vm : machines) {
    auto found = entries_.find(vm.id);
    Glib::RefPtr<LibraryItem> entry;
    if (found == entries_.end()) {
      entry = LibraryItem::machine(vm);
    } else {
      entry = found->second;
      entry->set_summary(vm);  // refreshes the one tile bound to it, if any
    }
    kept.emplace(vm.id, entry);
    wanted.push_back(entry);
    ids.push_back(vm.id);
  }
  if (!machines.empty()) wanted.push_back(add_entry_);
  entries_ = std::move(kept);
  if (ids == tile_order_) return;
  // A new order: splices over the part that changed; entries kept keep their widgets,
  // and a whole library arriving at once enters over a few turns of the main loop.
  keep_top_ = grid_scroll_->get_vadjustment()->get_value() <= 0;
  tile_order_ = std::move(ids);
  fill_->set(std::move(wanted));
}

bool MachinesPage::page_seen() const {
  if (!root_->get_mapped()) return false;
  if (watched_surface_ && GDK_IS_TOPLEVEL(watched_surface_) &&
      (gdk_toplevel_get_state(GDK_TOPLEVEL(watched_surface_)) & GDK_TOPLEVEL_STATE_MINIMIZED))
    return false;
  return true;
}

bool MachinesPage::cell_seen(const Cell& cell) const {
  const Gtk::Box& root = *cell.root;
  if (!root.get_mapped()) return false;
  if (root.get_width() == 0) return true;  // not laid out yet: it will be now
  graphene_rect_t bounds;
  if (!gtk_widget_compute_bounds(GTK_WIDGET(root.gobj()), GTK_WIDGET(grid_scroll_->gobj()), &bounds)) return true;
  const float top = bounds.origin.y, bottom = bounds.origin.y + bounds.size.height;
  return bottom > 0 && top < static_cast<float>(grid_scroll_->get_height());
}

void MachinesPage::refresh_stale_tiles() {
  if (stale_.empty() || !page_seen()) return;
  bool unplaced = false;
  const std::vector<const Cell*> stale(stale_.begin(), stale_.end());
  for (const Cell* cell : stale) {
    // The grid keeps cells beyond the view unmapped and unplaced: a scroll that brings
    // one into view moves the adjustment, which looks again. Waiting for them here would
    // wake the main loop every few milliseconds for as long as the page lives.
    if (!cell->root->get_mapped()) continue;
    if (cell->root->get_width() == 0) {
      unplaced = true;  // bound after the last layout: looked at again after the next
      continue;
    }
    if (cell_seen(*cell)) refresh_cell(*const_cast<Cell*>(cell));
  }
  if (unplaced) refresh_stale_tiles_later();
}

void MachinesPage::refresh_stale_tiles_later() {
  if (stale_.empty() || stale_idle_.connected()) return;
  // After the layout that follows a scroll, a resize or a bind: tiles are where they show.
  stale_idle_ = Glib::signal_timeout().connect(
      [this] {
        stale_idle_.disconnect();
        refresh_stale_tiles();
        return false;
      },
      20);
}

void MachinesPage::watch_visibility() {
  // Every connection is cut in the destructor, so `this` is never reached late.
  auto adjustment = grid_scroll_->get_vadjustment();
  watches_.push_back(adjustment->signal_value_changed().connect([this] { refresh_stale_tiles_later(); }));
  watches_.push_back(adjustment->signal_changed().connect([this] { refresh_stale_tiles_later(); }));
  watches_.push_back(root_->signal_map().connect([this] {
    GdkSurface* surface = root_->get_native() ? root_->get_native()->get_surface()->gobj() : nullptr;
    if (surface && surface != watched_surface_) {
      if (watched_surface_) g_signal_handler_disconnect(watched_surface_, surface_watch_);
      watched_surface_ = surface;
      surface_watch_ = g_signal_connect_swapped(
          surface, "notify::state",
          G_CALLBACK(+[](MachinesPage* page) { page->refresh_stale_tiles_later(); }), this);
    }
    refresh_stale_tiles_later();
  }));
  // The surface goes with the window's realization, which an unmap comes before.
  watches_.push_back(root_->signal_unmap().connect([this] {
    if (watched_surface_) g_signal_handler_disconnect(watched_surface_, surface_watch_);
    watched_surface_ = nullptr;
  }));
}

PagePtr build_machines_page(PageContext context) {
  auto page = std::make_shared<MachinesPage>(std::move(context));
  page->update();
  return page;
}

}  // namespace cv
