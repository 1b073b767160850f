// How the library page lays itself out at the window sizes people use: the default
// 1180 pixels and a wide 1500. Machines arrive as engine events.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/event_loop.hpp"
#include "pages/app_harness.hpp"
#include "pages/library_tiles.hpp"
#include "pages/machines/machine_tile.hpp"
#include "pages/machines/machines_page.hpp"
#include "shell/router.hpp"

namespace cvtest {
namespace {

// Puts four machines on the home view of the running application and measures the widgets that
// result. Events go in through apply_app_events, the test pumps the loop until the last machine's
// tile exists, and a resize has to succeed before anything is measured, because both ellipsis and
// bounds depend on the current window size. The helpers look up page, tiles and edges afresh in
// the shared AppHarness window, so no widget pointer is carried over from one size to the next.
cv::MachinesPage* shown_library() {
  auto page = cv::app()->current_page.get();
  return dynamic_cast<cv::MachinesPage*>(page.get());
}

// The window at `width` × `height`, laid out and drawn at that size.
bool resize(int width, int height) {
  Gtk::Window& window = AppHarness::get().window();
  const bool sized = resize_window(window, width, height);
  // Logs the size actually reached; the caller stops on the returned flag, since a fatal assertion
  // cannot be used in a function that returns bool.
  EXPECT_TRUE(sized) << window.get_width() << " x " << window.get_height();
  return sized;
}

// Where `widget` ends on the right, in the window's coordinates.
float right_edge(Gtk::Widget& widget) {
  graphene_rect_t b;
  // -1 lies below the 0 that the grid's maximum starts from, so a tile without bounds cannot raise
  // it.
  if (!gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(AppHarness::get().window().gobj()), &b)) return -1;
  return b.origin.x + b.size.width;
}

bool ellipsized(Gtk::Label& label) { return pango_layout_is_ellipsized(label.get_layout()->gobj()); }

// The summary tile whose caption reads `caption`.
Gtk::Widget* summary_tile(const std::string& caption) {
  Gtk::Widget* found = find_first(AppHarness::get().window(), [&](Gtk::Widget& w) {
    return w.has_css_class("cv-tile") && w.get_mapped() && shows_label(w, caption);
  });
  return found;
}

TEST(LibraryLayout, TileNamesShowWholeAndTheSummaryEndsWhereTheGridEnds) {
  AppHarness& h = AppHarness::get();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  cv::show_view(*cv::app(), cv::Route::home());
  std::vector<cv::AppEvent> events;
  const std::vector<std::pair<std::string, std::string>> machines = {
      {"build-runner", "Build runner"}, {"web-server", "Web server"}, {"mail-relay", "Mail relay"},
      {"file-store", "File store"}};
  for (const auto& [id, name] : machines) {
    cv::VmSummary vm;
    vm.id = id;
    vm.name = name;
    // One running machine among stopped ones puts names beside two different state texts.
    vm.state = cv::MachineState::from_wire(id == "web-server" ? "running" : "stopped");
    vm.memory_mib = 2048;
    vm.vcpus = 2;
    events.emplace_back(cv::VmUpdated{vm});
  }
  cv::apply_app_events(*cv::app(), std::move(events));
  ASSERT_TRUE(pump_until([] { return shown_library() && library_tile(AppHarness::get().window(), "file-store"); }));

  ASSERT_TRUE(resize(1180, 780));
  EXPECT_FALSE(save_screenshot(h.window(), "library-1180").empty());
  for (const auto& [id, name] : machines) {
    const cv::MachineTile* tile = shown_library()->tile(id);
    ASSERT_NE(tile, nullptr) << id;
    EXPECT_FALSE(ellipsized(*tile->name_label)) << name << " is cut beside its state at 1180 pixels";
  }

  // Going wide first means 1180 is checked again after shrinking, not just after the first layout.
  for (const int width : {1500, 1180}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(resize(width, width == 1500 ? 950 : 780));
    if (width == 1500) {
      EXPECT_FALSE(save_screenshot(h.window(), "library-1500").empty());
    }
    Gtk::Widget* last_summary = summary_tile("Need attention");
    ASSERT_NE(last_summary, nullptr);
    // Tiles can wrap into rows, so the grid's end is the largest right edge among them, the add
    // tile included.
    float grid_right = 0;
    for (const auto& [id, name] : machines)
      if (const cv::MachineTile* tile = shown_library()->tile(id); tile && tile->card->get_mapped())
        grid_right = std::max(grid_right, right_edge(*tile->card));
    if (Gtk::Widget* add = library_tile(h.window(), "new"))
      grid_right = std::max(grid_right, right_edge(*add->get_first_child()));
    EXPECT_NEAR(right_edge(*last_summary), grid_right, 2.0) << "the summary tiles and the grid end apart";
  }
}

}  // namespace
}  // namespace cvtest
