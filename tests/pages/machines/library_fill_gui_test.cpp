// The library page keeps a large grid in library order with widgets only for the
// tiles on screen, refreshes only the tile an event is about, and leaves alone what
// nobody can see: tiles scrolled out of view, a hidden window, a repeated reading.
// Machines arrive as engine events (the real engine behind the harness has none of
// its own).
#include <gtest/gtest.h>
#include <giomm/listmodel.h>
#include <giomm/liststore.h>
#include <gtkmm/gridview.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/inscription.h>
#include <gtkmm/noselection.h>

#include "app/event_loop.hpp"
#include "app/sidebar_row.hpp"
#include "history/usage_history.hpp"
#include "pages/app_harness.hpp"
#include "pages/library_tiles.hpp"
#include "pages/machines/machine_tile.hpp"
#include "pages/machines/machines_page.hpp"
#include "shell/router.hpp"

namespace cvtest {
namespace {

cv::VmSummary machine(int i, const std::string& state = "stopped") {
  cv::VmSummary vm;
  char id[16];
  std::snprintf(id, sizeof id, "fill-%03d", i);
  vm.id = id;
  vm.name = id;  // names sort as the numbers do
  vm.state = cv::MachineState::from_wire(state);
  vm.memory_mib = 256;
  vm.vcpus = 1;
  return vm;
}

void send(std::vector<cv::VmSummary> machines) {
  std::vector<cv::AppEvent> events;
  for (auto& vm : machines) events.emplace_back(cv::VmUpdated{std::move(vm)});
  cv::apply_app_events(*cv::app(), std::move(events));
}

void remove_all_fill_machines() {
  std::vector<cv::AppEvent> events;
  for (const auto& [id, vm] : cv::app()->model->machines())
    if (id.rfind("fill-", 0) == 0) events.emplace_back(cv::VmRemoved{id});
  cv::apply_app_events(*cv::app(), std::move(events));
}

cv::MachinesPage* library() {
  auto page = cv::app()->current_page.get();
  return dynamic_cast<cv::MachinesPage*>(page.get());
}

// The grid's model: the keys of its entries in order ("new" for the add tile).
std::vector<std::string> model_keys() {
  std::vector<std::string> keys;
  auto model = std::dynamic_pointer_cast<Gio::ListModel>(library()->grid().get_model());
  for (guint i = 0; i < model->get_n_items(); ++i)
    keys.push_back(std::dynamic_pointer_cast<cv::LibraryItem>(model->get_object(i))->key());
  return keys;
}

// The grid holds every machine of the library and the add tile: a library arriving
// at once enters the grid over a few turns of the main loop.
bool grid_complete() { return model_keys().size() == cv::app()->model->machines().size() + 1; }

// The tiles on screen by name, in reading order (rows from the top, left to right).
std::vector<std::string> shown_tiles() {
  struct Placed {
    float y, x;
    std::string name;
  };
  std::vector<Placed> placed;
  Gtk::Widget& scroller = library()->grid_scroller();
  const auto height = static_cast<float>(scroller.get_height());
  for (Gtk::Widget* w : find_all(library()->grid(), [](Gtk::Widget& w) {
         return w.has_css_class("cv-library-cell") && w.get_mapped() && !std::string(w.get_name()).empty();
       })) {
    graphene_rect_t b;
    if (!gtk_widget_compute_bounds(w->gobj(), scroller.gobj(), &b)) continue;
    if (b.origin.y + b.size.height <= 0 || b.origin.y >= height) continue;
    placed.push_back({b.origin.y, b.origin.x, w->get_name()});
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  std::vector<std::string> names;
  for (const Placed& p : placed) names.push_back(p.name);
  return names;
}

// True when the tiles on screen are the model's entries from `first` on, in order.
::testing::AssertionResult shows_model_from(std::size_t first) {
  const auto keys = model_keys();
  const auto shown = shown_tiles();
  if (shown.empty()) return ::testing::AssertionFailure() << "no tile on screen";
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (first + i >= keys.size() || keys[first + i] != shown[i])
      return ::testing::AssertionFailure() << "on screen: " << ::testing::PrintToString(shown)
                                           << "; the model from " << first << ": "
                                           << ::testing::PrintToString(std::vector<std::string>(
                                                  keys.begin() + static_cast<long>(std::min(first, keys.size())),
                                                  keys.begin() + static_cast<long>(std::min(first + shown.size(), keys.size()))));
  return ::testing::AssertionSuccess();
}

// Frames the window paints while the main loop runs for `duration`.
// Counts the window's painted frames while it lives.
class FrameCount {
 public:
  FrameCount() {
    auto* window = cv::app()->window;
    clock_ = gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(window->gobj())));
    id_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer count) {
                             ++*static_cast<int*>(count);
                           }),
                           &frames_);
  }
  ~FrameCount() { g_signal_handler_disconnect(clock_, id_); }
  FrameCount(const FrameCount&) = delete;
  FrameCount& operator=(const FrameCount&) = delete;
  int frames() const { return frames_; }

 private:
  GdkFrameClock* clock_ = nullptr;
  gulong id_ = 0;
  int frames_ = 0;
};

// The frames the window paints from now until it has painted nothing for half a
// second of a main loop that kept turning; -1 when it never goes quiet. A stretch in
// which the loop stood still (a loaded machine, a sanitized build) is no quiet: a
// frame asked for then has not had its turn. The test program has its display to
// itself, so every frame counted is one this window asked for.
int frames_until_quiet() {
  FrameCount count;
  int seen = 0;
  auto last = std::chrono::steady_clock::now();
  auto turned = last;
  const bool quiet = pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (count.frames() != seen || now - turned > 50ms) {
          seen = count.frames();
          last = now;
        }
        turned = now;
        return now - last >= 500ms;
      },
      60s);
  return quiet ? count.frames() : -1;
}

// Waits until the window has painted everything pending.
bool settle() { return frames_until_quiet() >= 0; }

// The frames `change` makes the settled window paint.
int frames_of(const std::function<void()>& change) {
  if (!settle()) return -1;
  change();
  return frames_until_quiet();
}

bool paints_nothing(const std::function<void()>& change) { return frames_of(change) == 0; }

class LibraryFill : public ::testing::Test {
 protected:
  void SetUp() override {
    AppHarness& h = AppHarness::get();
    ASSERT_TRUE(h.ready()) << h.engine().log();
    h.window().set_visible(true);
    cv::show_view(*cv::app(), cv::Route::home());
    ASSERT_TRUE(pump_until([] { return library() != nullptr; }));
  }
  void TearDown() override {
    remove_all_fill_machines();
    pump_until([] {
      if (!library()) return false;
      const auto keys = model_keys();
      return std::none_of(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("fill-", 0) == 0; });
    });
  }
};

TEST_F(LibraryFill, KeepsLibraryOrderThroughReorderAndRemovalWithWidgetsOnlyOnScreen) {
  constexpr int kMachines = 600;
  std::vector<cv::VmSummary> machines;
  for (int i = 0; i < kMachines; ++i) machines.push_back(machine(i));
  send(machines);
  ASSERT_TRUE(pump_until([] { return library()->tiles_on_grid() > 0 && shows_model_from(0); }))
      << shows_model_from(0).message();
  // The tiles around the view have widgets (the toolkit keeps a bounded number of
  // them), not the whole library.
  EXPECT_LT(library()->tiles_on_grid(), static_cast<std::size_t>(kMachines) / 2);
  // One machine gets stuck (it moves to the front) and another goes.
  send({machine(42, "stuck")});
  std::vector<cv::AppEvent> removal;
  removal.emplace_back(cv::VmRemoved{"fill-005"});
  cv::apply_app_events(*cv::app(), std::move(removal));

  std::vector<std::string> expected{"fill-042"};
  for (int i = 0; i < kMachines; ++i)
    if (i != 42 && i != 5) expected.push_back(machine(i).id);
  expected.push_back("new");
  // The grid's model in library order, the add tile last. Machines other tests left
  // (those of the harness's own engine) keep their places too. A library this size
  // enters the grid over a few turns of the main loop.
  const auto fill_keys = [] {
    std::vector<std::string> found;
    for (const auto& key : model_keys())
      if (key.rfind("fill-", 0) == 0 || key == "new") found.push_back(key);
    return found;
  };
  ASSERT_TRUE(pump_until([&] { return fill_keys() == expected; })) << ::testing::PrintToString(fill_keys());
  const std::vector<std::string> keys = model_keys();
  ASSERT_TRUE(pump_until([] { return library()->tile("fill-042") != nullptr && shows_model_from(0); }))
      << shows_model_from(0).message();
  EXPECT_TRUE(library()->tile("fill-042")->card->has_css_class("cv-danger"));
  EXPECT_EQ(library()->tile("fill-005"), nullptr);
  // Scrolled to the end: the last tiles in order, then the add tile.
  gtk_widget_activate_action(GTK_WIDGET(library()->grid().gobj()), "list.scroll-to-item", "u",
                             static_cast<guint>(keys.size() - 1));
  ASSERT_TRUE(pump_until([&] {
    const auto shown = shown_tiles();
    return !shown.empty() && shown.back() == "new" && shows_model_from(keys.size() - shown.size());
  })) << ::testing::PrintToString(shown_tiles());
  ASSERT_TRUE(wait_frames(AppHarness::get().window()));
  EXPECT_FALSE(save_screenshot(AppHarness::get().window(), "library-filled-end").empty());
  gtk_widget_activate_action(GTK_WIDGET(library()->grid().gobj()), "list.scroll-to-item", "u", 0u);
  ASSERT_TRUE(pump_until([] { return shows_model_from(0); }));
  ASSERT_TRUE(wait_frames(AppHarness::get().window()));
  EXPECT_FALSE(save_screenshot(AppHarness::get().window(), "library-filled").empty());
}

TEST_F(LibraryFill, AnEventForOneMachineRefreshesOneTile) {
  std::vector<cv::VmSummary> machines;
  for (int i = 0; i < 200; ++i) machines.push_back(machine(i));
  send(machines);
  ASSERT_TRUE(pump_until(
      [] { return grid_complete() && library()->tile("fill-001") != nullptr && shows_model_from(0); }));
  ASSERT_TRUE(settle());

  // Which entries tell their tiles, and whether the model is touched at all.
  std::vector<std::string> told;
  std::vector<sigc::connection> watched;
  auto model = std::dynamic_pointer_cast<Gio::ListModel>(library()->grid().get_model());
  for (guint i = 0; i < model->get_n_items(); ++i) {
    auto item = std::dynamic_pointer_cast<cv::LibraryItem>(model->get_object(i));
    watched.push_back(item->signal_changed().connect([&told, key = item->key()] { told.push_back(key); }));
  }
  guint changes = 0;
  watched.push_back(model->signal_items_changed().connect([&](guint, guint, guint) { ++changes; }));
  std::map<std::string, const cv::MachineTile*> tiles;
  for (int i = 0; i < 200; ++i)
    if (const cv::MachineTile* t = library()->tile(machine(i).id)) tiles[machine(i).id] = t;
  const auto shown = shown_tiles();

  // A change of its vCPUs leaves the order alone.
  cv::VmSummary second = machine(1);
  second.vcpus = 6;
  send({second});
  for (auto& c : watched) c.disconnect();
  EXPECT_EQ(told, std::vector<std::string>{"fill-001"});
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(shown_tiles(), shown);
  for (const auto& [id, t] : tiles) {
    SCOPED_TRACE(id);
    EXPECT_EQ(library()->tile(id), t);  // the same widgets, not rebuilt
    EXPECT_EQ(t->summary->vcpus, id == "fill-001" ? 6 : 1);
  }
  ASSERT_NE(library()->tile("fill-001"), nullptr);
  EXPECT_EQ(std::string(library()->tile("fill-001")->fact_values[0]->get_text()), "6");
}

TEST_F(LibraryFill, TilesOutOfSightWaitUntilTheyCanBeSeen) {
  std::vector<cv::VmSummary> machines;
  for (int i = 0; i < 40; ++i) machines.push_back(machine(i));
  send(machines);
  ASSERT_TRUE(pump_until([] { return grid_complete() && library()->tile("fill-000") != nullptr; }));
  ASSERT_TRUE(settle());

  // The last tile is below the fold. A change it alone shows (its vCPUs: the
  // sidebar and the totals leave them out) paints nothing and waits: the tile has
  // no widgets, or ones not refreshed.
  cv::VmSummary last = machine(39);
  EXPECT_TRUE(paints_nothing([&] {
    last.vcpus = 7;
    send({last});
  }));
  const cv::MachineTile* tile = library()->tile(last.id);
  EXPECT_TRUE(tile == nullptr || tile->summary->vcpus == 1);

  // Settled, the page waits for a scroll to look at the tiles out of view again: it
  // does not wake the main loop to see whether they came into view by themselves.
  ASSERT_TRUE(settle());
  EXPECT_FALSE(library()->looks_again_soon());

  // Scrolled into view, it catches up.
  gtk_widget_activate_action(GTK_WIDGET(library()->grid().gobj()), "list.scroll-to-item", "u", 39u);
  ASSERT_TRUE(pump_until([&] {
    const cv::MachineTile* shown = library()->tile(last.id);
    return shown && shown->summary->vcpus == last.vcpus;
  }));
  gtk_widget_activate_action(GTK_WIDGET(library()->grid().gobj()), "list.scroll-to-item", "u", 0u);
  ASSERT_TRUE(pump_until([] { return library()->tile("fill-000") != nullptr; }));

  // A hidden window refreshes nothing; shown again, the tiles on screen catch up.
  ASSERT_TRUE(settle());
  cv::VmSummary first = machine(0);
  first.vcpus = 3;
  AppHarness::get().window().set_visible(false);
  send({first});
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(library()->tile(first.id)->summary->vcpus, 1);
  AppHarness::get().window().set_visible(true);
  ASSERT_TRUE(pump_until([&] { return library()->tile(first.id)->summary->vcpus == 3; }));
}

TEST_F(LibraryFill, RepeatedReadingPaintsNothing) {
  // A running machine that reports no processor figure: every reading adds a sample
  // to its usage history, yet its sparkline line and all the tile shows stay the same.
  cv::VmSummary vm = machine(0, "running");
  vm.uptime_s = 30;
  vm.console = true;
  send({vm});
  ASSERT_TRUE(pump_until([&] { return library()->tile(vm.id) != nullptr; }));
  const std::uint64_t before = cv::history_revision(vm.id);
  EXPECT_TRUE(paints_nothing([&] { send({vm}); }));
  EXPECT_NE(cv::history_revision(vm.id), before);
  // A first figure is drawn.
  vm.cpu_percent = 80;
  EXPECT_GT(frames_of([&] { send({vm}); }), 0);
  cv::forget_history(vm.id);
}

TEST_F(LibraryFill, NewFiguresRepaintWithoutALayout) {
  // A running machine's CPU share changes every second, in its tile and in its
  // sidebar caption. Both repaint like a plain redraw of the tile's sparkline, in
  // one frame; a new layout of the window would cost three under the leaflet
  // around the pages.
  cv::VmSummary vm = machine(0, "running");
  vm.uptime_s = 30;
  vm.console = true;
  vm.cpu_percent = 10;
  send({vm});
  ASSERT_TRUE(pump_until([&] { return library()->tile(vm.id) != nullptr; }));
  const cv::MachineTile* tile = library()->tile(vm.id);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(frames_of([&] { tile->sparkline->queue_draw(); }), 1);
  const int shown = 20;
  EXPECT_EQ(frames_of([&] {
              vm.cpu_percent = shown;
              send({vm});
            }),
            1);
  ASSERT_EQ(tile->fact_values.size(), 4u);
  EXPECT_EQ(std::string(tile->fact_values[2]->get_text()), std::to_string(shown) + " %");
  const auto rows = cv::app()->sidebar_rows.get();
  ASSERT_TRUE(rows.count(vm.id));
  ASSERT_NE(rows.at(vm.id)->cell, nullptr);
  EXPECT_EQ(std::string(rows.at(vm.id)->cell->caption_label->get_text()),
            "Running · " + std::to_string(shown) + " % CPU");
  ASSERT_TRUE(wait_frames(AppHarness::get().window()));
  EXPECT_FALSE(save_screenshot(AppHarness::get().window(), "library-running-figures").empty());
  cv::forget_history(vm.id);
}

TEST_F(LibraryFill, TheMoreMenuOffersWhatTheMachineCanDoWhenItOpens) {
  // The labels of a menu model, section by section.
  const auto labels = [](const Glib::RefPtr<Gio::MenuModel>& menu) {
    std::vector<std::string> found;
    for (int i = 0; menu && i < menu->get_n_items(); ++i) {
      auto section = menu->get_item_link(i, Gio::MenuModel::Link::SECTION);
      for (int j = 0; section && j < section->get_n_items(); ++j) {
        const Glib::VariantBase label =
            section->get_item_attribute(j, Gio::MenuModel::Attribute::LABEL, Glib::VARIANT_TYPE_STRING);
        if (label) found.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get());
      }
    }
    return found;
  };
  // Opened as a user opens it: the menu is there once it shows.
  const auto open_menu = [&](const std::string& id) {
    Gtk::MenuButton* button = library()->tile(id)->menu_button;
    button->popup();
    pump_until([&] { return button->get_popover() && button->get_popover()->get_visible(); });
    auto shown = labels(button->get_menu_model());
    button->popdown();
    return shown;
  };
  send({machine(0)});
  ASSERT_TRUE(pump_until([] { return library()->tile("fill-000") != nullptr; }));
  EXPECT_EQ(open_menu("fill-000"), (std::vector<std::string>{"Start", "Settings…", "Show in Files"}));
  // The machine started since: the same tile's menu offers what a running machine can do.
  send({machine(0, "running")});
  ASSERT_TRUE(pump_until([] { return library()->tile("fill-000")->summary->state == cv::MachineState::Running; }));
  const auto running = open_menu("fill-000");
  EXPECT_EQ(std::count(running.begin(), running.end(), "Start"), 0);
  EXPECT_EQ(std::count(running.begin(), running.end(), "Force stop"), 1);
}

}  // namespace
}  // namespace cvtest
