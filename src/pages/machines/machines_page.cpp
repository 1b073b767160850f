#include "pages/machines/machines_page.hpp"

#include <algorithm>

#include <gtk/gtk.h>
#include <gdkmm/surface.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/native.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <nlohmann/json.hpp>

#include "app/accessible.hpp"
#include "app/app_state.hpp"
#include "app/router.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/template_def.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/machines/host_facts.hpp"
#include "pages/machines/host_notices.hpp"
#include "pages/machines/library_order.hpp"
#include "pages/machines/library_totals.hpp"
#include "pages/vm/widget_hold.hpp"
#include "ui/labels.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tiles.hpp"

namespace cv {

namespace {

void on_new_vm_clicked() { show_view(*app(), Route::new_vm()); }
void on_import_clicked() { show_view(*app(), Route::import_page()); }
void open_template(const std::string& id) { show_view(*app(), Route::new_vm(id)); }

void update_tile_text(StatTile& tile, const StatTileText& text) {
  tile.value_label->set_text(text.value);
  tile.second_label->set_text(text.second);
  tile.second_label->set_visible(!text.second.empty());
  tile.detail_label->set_text(text.detail);
  if (text.detail.empty()) {
    tile.detail_label->set_has_tooltip(false);
  } else {
    tile.detail_label->set_tooltip_text(text.detail);
  }
  tile.detail_label->set_visible(!text.detail.empty());
  set_accessible_label(*tile.card, stat_tile_accessible_label(tile.caption, text));
}

// Fills the welcome's shortcuts with the engine's most useful templates.
void load_welcome_templates(EngineClient client, TileGrid grid, std::weak_ptr<MachinesPage> page) {
  run_on_worker([client = std::move(client)]() mutable { return fetch_templates_call(std::move(client)); },
                [grid](Result<std::vector<TemplateDef>> reply) mutable {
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
                    flow_box_append(grid, t->id, *row, [id = t->id] { open_template(id); });
                  }
                },
                std::move(page));
}

}  // namespace

MachinesPage::MachinesPage() : stats_(summary_row()), tile_grid_(tile_grid(280)) {
  set_accessible_label(*tile_grid_.flow_box, "Virtual machines");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  host_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  welcome_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  welcome_box_->set_visible(false);
  spinner_ = Gtk::make_managed<Gtk::Spinner>();
  spinner_->set_spinning(true);
  spinner_->set_halign(Gtk::Align::START);
  spinner_->set_margin_top(12);
  set_accessible_label(*tile_grid_.flow_box, "Virtual machines");
  column->append(*host_box_);
  column->append(*spinner_);
  column->append(*welcome_box_);
  column->append(*stats_.grid.flow_box);
  column->append(*tile_grid_.flow_box);
  root_ = hold_widget(scrolled_clamp(*column));

  auto* import = Gtk::make_managed<Gtk::Button>("Import…");
  import->signal_clicked().connect(&on_import_clicked);
  import_button_ = hold_widget(import);
  auto* add = Gtk::make_managed<Gtk::Button>();
  add->set_icon_name("list-add-symbolic");
  add->set_tooltip_text("New virtual machine \u00b7 Ctrl+N");
  set_accessible_label(*add, "New virtual machine");
  add->signal_clicked().connect(&on_new_vm_clicked);
  new_button_ = hold_widget(add);
  watch_visibility();
}

MachinesPage::~MachinesPage() {
  fill_idle_.disconnect();
  stale_idle_.disconnect();
  for (auto& c : watches_) c.disconnect();
  if (watched_surface_) g_signal_handler_disconnect(watched_surface_, surface_watch_);
}

Gtk::Widget& MachinesPage::widget() { return *root_; }

bool MachinesPage::welcome_shown() const { return welcome_box_->get_mapped(); }

std::string MachinesPage::subtitle() const {
  AppStatePtr state = app();
  JsonValuePtr host = state->host.get();
  return host_info_text(*host);
}

std::vector<Gtk::Widget*> MachinesPage::header_widgets() {
  AppStatePtr state = app();
  // An empty library's welcome offers the same two actions.
  if (state->vm_list_loaded && state->vms.read()->empty()) return {};
  return {import_button_.get(), new_button_.get()};
}

const MachineTile* MachinesPage::tile(const std::string& id) const {
  auto it = tiles_.find(id);
  return it == tiles_.end() ? nullptr : it->second.get();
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
  new_vm->signal_clicked().connect(&on_new_vm_clicked);
  auto* import = Gtk::make_managed<Gtk::Button>("Import…");
  import->signal_clicked().connect(&on_import_clicked);
  auto* hint = dim_label("Already have a virtual machine from another app? Import it.");
  hint->add_css_class("caption");
  hint->set_valign(Gtk::Align::CENTER);
  hint->set_hexpand(true);
  hint->set_xalign(0);
  actions->append(*new_vm);
  actions->append(*import);
  actions->append(*hint);
  welcome_box_->append(*actions);

  AppStatePtr state = app();
  JsonValuePtr host = state->host.get();
  append_host_card(*welcome_box_, *host);
  if (auto client = engine_client(*state)) load_welcome_templates(std::move(*client), shortcuts, weak_from_this());
}

void MachinesPage::update() {
  AppStatePtr state = app();
  std::vector<VmSummary> machines = clone_vm_summaries(*state->vms.read());
  sort_library(machines);
  const std::size_t n = machines.size();
  const bool loaded = state->vm_list_loaded;
  const bool has_error = state->engine_error.read()->has_value();

  const bool welcome_due = loaded && n == 0;
  spinner_->set_visible(!loaded && !has_error);
  welcome_box_->set_visible(welcome_due);
  if (welcome_due && !welcome_box_->get_first_child()) build_welcome();

  JsonValuePtr host = state->host.get();
  std::string subtitle = host_info_text(*host);
  if (last_welcome_ != welcome_due || subtitle != last_subtitle_) {
    last_welcome_ = welcome_due;
    last_subtitle_ = std::move(subtitle);
    refresh_page_header(*state);
  }

  if (!loaded) {
    stats_.grid.flow_box->set_visible(false);
  } else {
    stats_.grid.flow_box->set_visible(n > 0);
    if (n > 0) {
      const LibraryTotals totals = library_totals(machines, host_number(*host, "memory_mib"));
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

  std::vector<std::string> ids;
  ids.reserve(n);
  for (const auto& vm : machines) ids.push_back(vm.id);
  if (ids != tile_order_) {
    // A new order: the grid is filled again from the start; tiles of machines still
    // listed are kept and put back, those of machines that went are dropped.
    fill_idle_.disconnect();
    clear_tile_grid(tile_grid_);
    for (auto it = tiles_.begin(); it != tiles_.end();) {
      if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
        it = tiles_.erase(it);
      } else {
        ++it;
      }
    }
    tile_order_ = std::move(ids);
    due_ = std::move(machines);
    placed_ = 0;
    stale_.clear();
    place_tiles(slice_budget_);
    return;
  }

  due_ = std::move(machines);
  const bool seen = page_seen();
  for (std::size_t i = 0; i < placed_; ++i) {
    auto it = tiles_.find(due_[i].id);
    if (it == tiles_.end()) continue;
    if (seen && tile_seen(*it->second)) {
      vm_tile(*it->second, due_[i]);
      stale_.erase(due_[i].id);
    } else {
      stale_.insert(due_[i].id);
    }
  }
}

void MachinesPage::place_tiles(std::chrono::steady_clock::duration budget) {
  const auto start = std::chrono::steady_clock::now();
  while (placed_ < tile_order_.size()) {
    const VmSummary& vm = due_[placed_];
    auto& slot = tiles_[vm.id];
    if (!slot) {
      slot = build_machine_tile(vm);
    } else {
      vm_tile(*slot, vm);
    }
    Gtk::Box& card = *slot->card;
    if (auto* holder = dynamic_cast<Gtk::FlowBoxChild*>(card.get_parent())) holder->unset_child();
    flow_box_append(tile_grid_, vm.id, card, [id = vm.id] { open_vm_tab(*app(), id, "overview"); });
    ++placed_;
    if (std::chrono::steady_clock::now() - start >= budget) break;
  }
  if (filling()) {
    schedule_fill();
    return;
  }
  if (!tile_order_.empty()) {
    Gtk::Box* add = add_tile("New virtual machine", 184, false);
    flow_box_append(tile_grid_, "new", *add, &on_new_vm_clicked);
  }
}

void MachinesPage::schedule_fill() {
  if (fill_idle_.connected()) return;
  // Below the redraw priority: each slice is followed by a frame that shows it.
  fill_idle_ = Glib::signal_idle().connect(
      [weak = weak_from_this()] {
        auto page = weak.lock();
        if (!page) return false;
        page->fill_idle_.disconnect();
        page->place_tiles(page->slice_budget_);
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

bool MachinesPage::page_seen() const {
  if (!root_->get_mapped()) return false;
  if (watched_surface_ && GDK_IS_TOPLEVEL(watched_surface_) &&
      (gdk_toplevel_get_state(GDK_TOPLEVEL(watched_surface_)) & GDK_TOPLEVEL_STATE_MINIMIZED))
    return false;
  return true;
}

bool MachinesPage::tile_seen(const MachineTile& tile) const {
  const Gtk::Box& card = *tile.card;
  if (card.get_width() == 0) return true;  // not laid out yet
  graphene_rect_t bounds;
  if (!gtk_widget_compute_bounds(GTK_WIDGET(card.gobj()), GTK_WIDGET(root_->gobj()), &bounds)) return true;
  const float top = bounds.origin.y, bottom = bounds.origin.y + bounds.size.height;
  return bottom > 0 && top < static_cast<float>(root_->get_height());
}

void MachinesPage::refresh_stale_tiles() {
  if (stale_.empty() || !page_seen()) return;
  for (std::size_t i = 0; i < placed_ && i < due_.size(); ++i) {
    const std::string& id = due_[i].id;
    if (!stale_.count(id)) continue;
    auto it = tiles_.find(id);
    if (it == tiles_.end()) {
      stale_.erase(id);
    } else if (tile_seen(*it->second)) {
      vm_tile(*it->second, due_[i]);
      stale_.erase(id);
    }
  }
}

void MachinesPage::refresh_stale_tiles_later() {
  if (stale_.empty() || stale_idle_.connected()) return;
  // After the layout that follows a scroll or a resize: tiles are where they show.
  stale_idle_ = Glib::signal_idle().connect(
      [this] {
        stale_idle_.disconnect();
        refresh_stale_tiles();
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

void MachinesPage::watch_visibility() {
  // Every connection is cut in the destructor, so `this` is never reached late.
  auto adjustment = root_->get_vadjustment();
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

PagePtr build_machines_page() {
  auto page = std::make_shared<MachinesPage>();
  page->update();
  return page;
}

}  // namespace cv
