#include <gtest/gtest.h>
#include <gtkmm/inscription.h>

#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>

#include "app/event_loop.hpp"
#include "app/router.hpp"
#include "app/shell_fixture.hpp"
#include "app/sidebar.hpp"
#include "app/sidebar_row.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

VmSummary machine(const std::string& id, const std::string& name, const std::string& state) {
  VmSummary summary;
  summary.id = id;
  summary.name = name;
  summary.state = state;
  summary.vcpus = 1;
  summary.memory_mib = 512;
  return summary;
}

VmSummary running(const std::string& id, std::int64_t vcpus, double cpu) {
  VmSummary summary = machine(id, id, "running");
  summary.vcpus = vcpus;
  summary.cpu_percent = cpu;
  return summary;
}

TEST(SidebarText, CaptionShowsProcessorShareOfRunningMachines) {
  VmSummary no_figure = machine("a", "a", "running");
  VmSummary zero_vcpus = running("z", 0, 42.4);
  VmSummary paused = running("p", 2, 50);
  paused.state = "paused";
  const std::vector<std::pair<VmSummary, std::string>> cases = {
      {running("a", 4, 49.6), "Running · 12 % CPU"},
      {running("b", 2, 150), "Running · 75 % CPU"},
      {running("c", 4, 800), "Running · 100 % CPU"},
      {running("d", 1, 0.5), "Running · 1 % CPU"},  // halves away from zero
      {zero_vcpus, "Running · 42 % CPU"},           // no vCPUs count as one
      {no_figure, "Running"},
      {paused, "Paused"},
      {machine("s", "s", "shutting-down"), "Shutting down"},
  };
  for (const auto& [summary, expected] : cases) {
    SCOPED_TRACE(summary.id);
    EXPECT_EQ(sidebar_caption(summary), expected);
  }
}

TEST(SidebarText, SortsByFoldedNameThenId) {
  std::map<std::string, VmSummary> vms;
  for (auto summary : {machine("3", "beta", "stopped"), machine("1", "Alpha", "stopped"),
                       machine("2", "alpha", "stopped"), machine("4", "Alphabet", "stopped")})
    vms.emplace(summary.id, summary);
  std::vector<std::string> ids;
  for (const auto& item : sidebar_items(vms)) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4", "3"}));
}

// A page that counts its updates and can ask for navigation from inside one.
class CountingPage final : public Page {
 public:
  Gtk::Widget& widget() override { return label_; }
  std::string title() const override { return "Counting"; }
  void update() override {
    ++updates;
    if (navigate_on_update) show_view(*app(), Route::home());
  }
  int updates = 0;
  bool navigate_on_update = false;

 private:
  Gtk::Label label_;
};

class SidebarWindow : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    use_engine_program(root_ + "/no-engine-here");  // the map is fed by hand
    open_window();
    ASSERT_TRUE(pump_until([] { return app()->engine_error.get().has_value(); }));
  }
  Gtk::ListBoxRow* row_named(const std::string& name) {
    for (auto* child = app()->sidebar->get_first_child(); child; child = child->get_next_sibling())
      if (auto* row = dynamic_cast<Gtk::ListBoxRow*>(child); row && std::string(row->get_name()) == name) return row;
    return nullptr;
  }
  std::string heading_text() {
    for (auto* child = app()->sidebar->get_first_child(); child; child = child->get_next_sibling())
      if (auto* row = dynamic_cast<Gtk::ListBoxRow*>(child); row && row->get_header())
        return joined_label_texts(*row->get_header());
    return {};
  }
  static void apply(std::vector<AppEvent> events) { apply_app_events(*app(), std::move(events)); }
};

TEST_F(SidebarWindow, FollowsMachineUpdatesAndRemovals) {
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import"}));
  apply({VmUpdated{machine("m2", "beta", "stopped")}, VmUpdated{running("m1", 2, 10)},
         VmUpdated{machine("m3", "Alpha", "crashed")}});
  const std::vector<std::string> filled = {"machines", "images", "import", "vm:m3", "vm:m2", "vm:m1"};
  pump_until([&] { return sidebar_row_names() == filled; });
  EXPECT_EQ(sidebar_row_names(), filled);
  EXPECT_EQ(heading_text(), "Virtual machines\n1/3");
  EXPECT_TRUE(app()->vm_list_loaded);

  auto rows = app()->sidebar_rows.get();
  EXPECT_EQ(rows.at("m1")->caption_label->get_text(), "Running · 5 % CPU");
  EXPECT_TRUE(rows.at("m3")->caption_label->has_css_class("cv-bad"));

  // Known id: updated in place, same row object; a crashed machine that runs again loses "cv-bad".
  Gtk::ListBoxRow* m3_row = rows.at("m3")->row;
  apply({VmUpdated{machine("m3", "Alpha two", "running")}});
  EXPECT_EQ(row_named("vm:m3"), m3_row);
  EXPECT_EQ(rows.at("m3")->name_label->get_text(), "Alpha two");
  EXPECT_FALSE(rows.at("m3")->caption_label->has_css_class("cv-bad"));

  // A new name that sorts elsewhere moves the rows, reusing them, and keeps the selection.
  show_view(*app(), Route::vm("m3", "overview"));
  EXPECT_TRUE(row_named("vm:m3")->is_selected());
  apply({VmUpdated{machine("m3", "zeta", "running")}});
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import", "vm:m2", "vm:m1", "vm:m3"}));
  EXPECT_EQ(row_named("vm:m3"), m3_row);
  EXPECT_TRUE(m3_row->is_selected());

  // Removal drops the row; a route to a machine without a row selects "machines".
  apply({VmRemoved{"m3"}, VmRemoved{"not-there"}});
  pump_until([&] { return row_named("vm:m3") == nullptr; });
  EXPECT_EQ(row_named("vm:m3"), nullptr);
  EXPECT_EQ(app()->vms.read()->count("m3"), 0u);
  select_sidebar_row(*app());
  EXPECT_TRUE(row_named("machines")->is_selected());
  EXPECT_EQ(heading_text(), "Virtual machines\n1/2");
}

TEST_F(SidebarWindow, ALargeLibraryFillsInSlicesAndKeepsItsOrder) {
  set_sidebar_slice_budget(std::chrono::steady_clock::duration::zero());  // one row per slice past the first
  auto id_of = [](int i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    return std::string(id);
  };
  std::vector<AppEvent> batch;
  for (int i = 0; i < 60; ++i) batch.emplace_back(VmUpdated{machine(id_of(i), "Machine " + id_of(i), "stopped")});
  apply(std::move(batch));
  // A window's worth at once, in order; the rest later.
  std::vector<std::string> names = sidebar_row_names();
  ASSERT_EQ(names.size(), 3u + 24u);
  EXPECT_EQ(names[3], "vm:s00");
  EXPECT_EQ(names.back(), "vm:s23");
  EXPECT_TRUE(sidebar_filling());
  // A route to a machine whose row isn't built yet selects it once it is.
  show_view(*app(), Route::vm("s50", "overview"));

  // Part-way through: one machine is renamed to the front, one goes, one comes.
  ASSERT_TRUE(pump_until([&] { return sidebar_row_names().size() >= 3u + 30u; }));
  apply({VmUpdated{machine("s40", "Aardvark", "stopped")}, VmRemoved{"s10"},
         VmUpdated{machine("new", "Machine s35b", "running")}});
  ASSERT_TRUE(pump_until([] { return !sidebar_filling(); }));
  set_sidebar_slice_budget(kSidebarSliceBudget);

  std::vector<std::string> expected{"machines", "images", "import", "vm:s40"};
  for (int i = 0; i < 60; ++i) {
    if (i == 10 || i == 40) continue;
    expected.push_back("vm:" + id_of(i));
    if (i == 35) expected.push_back("vm:new");
  }
  EXPECT_EQ(sidebar_row_names(), expected);
  const auto rows = app()->sidebar_rows.get();
  EXPECT_EQ(rows.size(), 60u);
  EXPECT_EQ(std::string(rows.at("s40")->name_label->get_text()), "Aardvark");
  EXPECT_EQ(std::string(rows.at("new")->caption_label->get_text()), "Running");
  ASSERT_NE(row_named("vm:s50"), nullptr);
  EXPECT_TRUE(row_named("vm:s50")->is_selected());
}

TEST_F(SidebarWindow, FocusComingBackToTheListKeepsThePage) {
  // Under the wizard the sidebar marks "Virtual machines". When the focused widget
  // leaves with a page, the window hands focus to the list, which selects that row
  // again: the wizard must stay.
  show_view(*app(), Route::new_vm());
  ASSERT_TRUE(row_named("machines")->is_selected());
  ASSERT_TRUE(app()->sidebar->child_focus(Gtk::DirectionType::TAB_FORWARD));
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(current_route(*app()).kind, Route::Kind::NewVm);

  // A row the user moves to does open its page.
  app()->sidebar->select_row(*row_named("images"));
  pump_until([] { return current_route(*app()).kind == Route::Kind::Images; });
  EXPECT_EQ(current_route(*app()).kind, Route::Kind::Images);
}

TEST_F(SidebarWindow, ABatchTellsThePageOnceAndDefersItsNavigation) {
  auto page = std::make_shared<CountingPage>();
  app()->current_page.set(page);
  apply({VmUpdated{machine("a", "a", "stopped")}, VmUpdated{machine("b", "b", "stopped")},
         VmUpdated{machine("a", "a", "starting")}});
  EXPECT_EQ(page->updates, 1);

  // Navigation asked for inside update() runs once the update has returned.
  page->navigate_on_update = true;
  apply({VmRemoved{"b"}});
  EXPECT_EQ(app()->current_page.get(), page);
  pump_until([&] { return app()->current_page.get() != page; }, std::chrono::seconds(5));
  EXPECT_NE(app()->current_page.get(), page);
  EXPECT_EQ(current_route(*app()), Route::home());
}

}  // namespace
}  // namespace cv
