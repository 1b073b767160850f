// The library page of an engine without machines: the welcome, no summary tiles,
// no tiles, no header buttons; then a machine appearing through an event.
#include <gtest/gtest.h>
#include <gtkmm/inscription.h>

#include "app/event_loop.hpp"
#include "glyphs/glyphs.hpp"
#include "history/usage_history.hpp"
#include "pages/app_harness.hpp"
#include "pages/library_tiles.hpp"
#include "pages/machines/machine_tile.hpp"
#include "shell/router.hpp"

namespace cvtest {
namespace {

void show_dark(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

bool has_tile(Gtk::Widget& root, const std::string& name) { return library_tile(root, name) != nullptr; }

TEST(EmptyLibrary, WelcomesAndThenShowsTheFirstMachine) {
  AppHarness& h = AppHarness::get();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  Gtk::Window& window = h.window();
  cv::show_view(*cv::app(), cv::Route::home());
  ASSERT_TRUE(pump_until([&] { return shows_label(window, "Welcome to Corrivan"); }));
  EXPECT_NE(find_button(window, "New virtual machine…"), nullptr);
  EXPECT_FALSE(shows_label(window, "Need attention"));
  EXPECT_FALSE(has_tile(window, "new"));
  EXPECT_EQ(cv::app()->header_end->get_first_child(), nullptr);  // the welcome has both actions
  // The engine's host facts give the card its processors.
  EXPECT_TRUE(shows_label(window, "This computer"));

  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, dark ? "library-empty-dark" : "library-empty-light").empty());
  }
  show_dark(false);

  // In a narrow window the caption beside the buttons wraps; the buttons keep their height.
  ASSERT_TRUE(resize_window(window, 700, 900)) << window.get_width();
  EXPECT_FALSE(save_screenshot(window, "library-empty-700").empty());
  for (const char* label : {"New virtual machine…", "Import…"}) {
    Gtk::Button* button = find_button(window, label);
    ASSERT_NE(button, nullptr) << label;
    int minimum = 0, natural = 0, ignored = 0;
    button->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, ignored, ignored);
    EXPECT_LE(button->get_height(), natural + 2) << label << " is stretched to the height of the text beside it";
  }
  ASSERT_TRUE(resize_window(window, 1180, 780));

  // A machine arrives: the welcome goes, the summary and the tile with the add tile come,
  // and the header gets its two buttons back.
  cv::VmSummary vm;
  vm.id = "solo";
  vm.name = "Solo";
  vm.state = cv::MachineState::from_wire("stopped");
  vm.memory_mib = 512;
  vm.vcpus = 2;
  std::vector<cv::AppEvent> events;
  events.emplace_back(cv::VmUpdated{vm});
  cv::apply_app_events(*cv::app(), std::move(events));
  ASSERT_TRUE(pump_until([&] { return has_tile(window, "solo") && has_tile(window, "new"); }));
  EXPECT_FALSE(shows_label(window, "Welcome to Corrivan"));
  EXPECT_TRUE(shows_label(window, "Need attention"));
  EXPECT_NE(find_button(*cv::app()->header_end, "Import…"), nullptr);
}

}  // namespace
}  // namespace cvtest

namespace cvtest {
namespace {

TEST(MachineTileWidgets, SparklineFollowsOnlyItsOwnMachinesReadings) {
  ASSERT_TRUE(AppHarness::get().ready());
  cv::VmSummary a;
  a.id = "spark-a";
  a.name = "A";
  a.state = cv::MachineState::from_wire("running");
  a.vcpus = 2;
  a.cpu_percent = 50;
  a.console = true;
  cv::record_history_sample(a);
  auto tile = cv::build_machine_tile(cv::page_context(*cv::app()), a);
  ASSERT_EQ(tile->sparkline_series->values, std::vector<double>{25.0});
  EXPECT_EQ(tile->sparkline_series->max, 100);
  EXPECT_NE(tile->facts_signature.find("CPU=25 %~"), std::string::npos);

  // Another machine's reading leaves this tile's series alone.
  cv::VmSummary b = a;
  b.id = "spark-b";
  b.cpu_percent = 180;
  cv::record_history_sample(b);
  tile->sparkline_series->values.push_back(-1);  // a marker a redraw would replace
  cv::vm_tile(*tile, a);
  EXPECT_EQ(tile->sparkline_series->values, (std::vector<double>{25.0, -1}));

  // A new reading of its own machine refills it; the facts keep their widgets
  // and only the figure changes, the sparkline still beside it.
  ASSERT_EQ(tile->fact_values.size(), 4u);
  Gtk::Inscription* cpu_value = tile->fact_values[2];
  a.cpu_percent = 120;
  cv::record_history_sample(a);
  cv::vm_tile(*tile, a);
  EXPECT_EQ(tile->sparkline_series->values, std::vector<double>{60.0});
  EXPECT_EQ(tile->fact_values[2], cpu_value);
  EXPECT_EQ(std::string(cpu_value->get_text()), "60 %");
  EXPECT_EQ(tile->sparkline->get_parent(), cpu_value->get_parent());

  // Stopped: the attention styling and footer follow; the history is gone.
  a.state = cv::MachineState::from_wire("crashed");
  a.problems = std::vector<cv::Problem>{{"qemu-exited", "error", "QEMU stopped: boom", std::nullopt}};
  cv::record_history_sample(a);
  cv::vm_tile(*tile, a);
  EXPECT_TRUE(tile->card->has_css_class("cv-danger"));
  EXPECT_EQ(std::string(tile->detail_label->get_text()), "QEMU stopped: boom");
  EXPECT_TRUE(cv::history_samples("spark-a").empty());
  // Other facts now: the grid is built anew, without the sparkline.
  ASSERT_EQ(tile->fact_values.size(), 3u);
  EXPECT_EQ(tile->sparkline->get_parent(), nullptr);
  cv::forget_history("spark-b");
}

}  // namespace
}  // namespace cvtest
