// The library page fills a large grid in slices without losing its order, and
// leaves alone what nobody can see: tiles scrolled out of view, a hidden window,
// a repeated reading. Machines arrive as engine events (the real engine behind
// the harness has none of its own).
#include <gtest/gtest.h>
#include <gtkmm/inscription.h>

#include "app/event_loop.hpp"
#include "app/router.hpp"
#include "app/sidebar_row.hpp"
#include "history/usage_history.hpp"
#include "pages/app_harness.hpp"
#include "pages/machines/machine_tile.hpp"
#include "pages/machines/machines_page.hpp"

namespace cvtest {
namespace {

cv::VmSummary machine(int i, const std::string& state = "stopped") {
  cv::VmSummary vm;
  char id[16];
  std::snprintf(id, sizeof id, "fill-%03d", i);
  vm.id = id;
  vm.name = id;  // names sort as the numbers do
  vm.state = state;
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
  for (const auto& [id, vm] : *cv::app()->vms.read())
    if (id.rfind("fill-", 0) == 0) events.emplace_back(cv::VmRemoved{id});
  cv::apply_app_events(*cv::app(), std::move(events));
}

cv::MachinesPage* library() {
  auto page = cv::app()->current_page.get();
  return dynamic_cast<cv::MachinesPage*>(page.get());
}

// The grid's children by name, in order, with the id each child's tile shows.
std::vector<std::string> grid_names(Gtk::Widget& root) {
  std::vector<std::string> names;
  for (Gtk::Widget* w : find_all(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::FlowBoxChild*>(&w); })) {
    const std::string name = w->get_name();
    if (name.rfind("fill-", 0) == 0 || name == "new") names.push_back(name);
  }
  return names;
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
// second; -1 when it never goes quiet. The test program has its display to itself,
// so every frame counted is one this window asked for.
int frames_until_quiet() {
  FrameCount count;
  int seen = 0;
  auto last = std::chrono::steady_clock::now();
  const bool quiet = pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (count.frames() != seen) {
          seen = count.frames();
          last = now;
        }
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
    if (library()) library()->set_slice_budget(cv::kTileSliceBudget);
    remove_all_fill_machines();
    pump_until([] { return library() && !library()->filling(); });
  }
};

TEST_F(LibraryFill, SlicesKeepLibraryOrderThroughReorderAndRemoval) {
  library()->set_slice_budget(std::chrono::steady_clock::duration::zero());  // one tile per slice
  std::vector<cv::VmSummary> machines;
  for (int i = 0; i < 60; ++i) machines.push_back(machine(i));
  send(machines);
  ASSERT_TRUE(library()->filling());
  EXPECT_LT(library()->tiles_on_grid(), 60u);
  // Part-way through, one machine gets stuck (it moves to the front) and another goes.
  ASSERT_TRUE(pump_until([] { return library()->tiles_on_grid() >= 10; }));
  send({machine(42, "stuck")});
  std::vector<cv::AppEvent> removal;
  removal.emplace_back(cv::VmRemoved{"fill-005"});
  cv::apply_app_events(*cv::app(), std::move(removal));
  ASSERT_TRUE(pump_until([] { return !library()->filling(); }));

  std::vector<std::string> expected{"fill-042"};
  for (int i = 0; i < 60; ++i)
    if (i != 42 && i != 5) expected.push_back(machine(i).id);
  expected.push_back("new");
  EXPECT_EQ(grid_names(AppHarness::get().window()), expected);
  EXPECT_EQ(library()->tiles_on_grid(), 59u);
  ASSERT_NE(library()->tile("fill-042"), nullptr);
  EXPECT_TRUE(library()->tile("fill-042")->card->has_css_class("cv-danger"));
  EXPECT_EQ(library()->tile("fill-005"), nullptr);
  ASSERT_TRUE(wait_frames(AppHarness::get().window()));
  EXPECT_FALSE(save_screenshot(AppHarness::get().window(), "library-filled").empty());
}

TEST_F(LibraryFill, TilesOutOfSightWaitUntilTheyCanBeSeen) {
  std::vector<cv::VmSummary> machines;
  for (int i = 0; i < 40; ++i) machines.push_back(machine(i));
  send(machines);
  ASSERT_TRUE(pump_until([] { return !library()->filling(); }));
  ASSERT_TRUE(settle());

  // The last tile is below the fold. A change it alone shows (its vCPUs: the
  // sidebar and the totals leave them out) paints nothing and waits.
  cv::VmSummary last = machine(39);
  EXPECT_TRUE(paints_nothing([&] {
    last.vcpus = 7;
    send({last});
  }));
  const cv::MachineTile* tile = library()->tile(last.id);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->summary->vcpus, 1);

  // Scrolled into view, it catches up.
  auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(&library()->widget());
  ASSERT_NE(scrolled, nullptr);
  auto adjustment = scrolled->get_vadjustment();
  adjustment->set_value(adjustment->get_upper());
  ASSERT_TRUE(pump_until([&] { return tile->summary->vcpus == last.vcpus; }));
  adjustment->set_value(0);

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
  ASSERT_TRUE(pump_until([] { return !library()->filling(); }));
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
  ASSERT_TRUE(pump_until([] { return !library()->filling(); }));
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
  EXPECT_EQ(std::string(rows.at(vm.id)->caption_label->get_text()),
            "Running · " + std::to_string(shown) + " % CPU");
  ASSERT_TRUE(wait_frames(AppHarness::get().window()));
  EXPECT_FALSE(save_screenshot(AppHarness::get().window(), "library-running-figures").empty());
  cv::forget_history(vm.id);
}

}  // namespace
}  // namespace cvtest
