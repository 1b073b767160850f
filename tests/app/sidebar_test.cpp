#include <gtest/gtest.h>
#include <giomm/listmodel.h>
#include <gtkmm/inscription.h>

#include <gtkmm/label.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/listview.h>
#include <gtkmm/singleselection.h>

#include "app/event_loop.hpp"
#include "app/shell_fixture.hpp"
#include "app/sidebar.hpp"
#include "app/sidebar_row.hpp"
#include "engine/records/vm_summary.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

VmSummary machine(const std::string& id, const std::string& name, const std::string& state) {
  VmSummary summary;
  summary.id = id;
  summary.name = name;
  summary.state = cv::MachineState::from_wire(state);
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
  paused.state = cv::MachineState::from_wire("paused");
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
    ASSERT_TRUE(pump_until([] { return app()->model->engine_error().has_value(); }));
  }
  // The row widgets on screen with that name (the list view builds rows only for those).
  Gtk::Widget* row_named(const std::string& name) {
    std::function<Gtk::Widget*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Widget* {
      if (std::string(w.get_name()) == name) return &w;
      for (auto* child = w.get_first_child(); child; child = child->get_next_sibling())
        if (Gtk::Widget* found = find(*child)) return found;
      return nullptr;
    };
    return find(*app()->sidebar);
  }
  static bool is_selected(const std::string& name) { return sidebar_selected_row(*app()) == name; }
  std::string heading_text() {
    Gtk::Widget* heading = row_named("heading");
    return heading && heading->get_mapped() ? joined_label_texts(*heading) : std::string();
  }
  // Selects a row as a user does, with the pointer or the arrow keys.
  static void user_selects(const std::string& name) {
    const auto names = cv::sidebar_row_names(*app());
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end());
    sidebar_selection(*app()).select_item(static_cast<guint>(at - names.begin()), true);
  }
  static void apply(std::vector<AppEvent> events) { apply_app_events(*app(), std::move(events)); }
};

TEST_F(SidebarWindow, FollowsMachineUpdatesAndRemovals) {
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import"}));
  apply({VmUpdated{machine("m2", "beta", "stopped")}, VmUpdated{running("m1", 2, 10)},
         VmUpdated{machine("m3", "Alpha", "crashed")}});
  ASSERT_TRUE(pump_until([&] { return row_named("vm:m1") && row_named("vm:m1")->get_mapped(); }));
  EXPECT_EQ(sidebar_row_names(),
            (std::vector<std::string>{"machines", "images", "import", "vm:m3", "vm:m2", "vm:m1"}));
  EXPECT_EQ(heading_text(), "Virtual machines\n1/3");
  EXPECT_TRUE(app()->model->machines_loaded());

  auto rows = app()->sidebar_rows.get();
  ASSERT_NE(rows.at("m1")->cell, nullptr);
  EXPECT_EQ(rows.at("m1")->cell->caption_label->get_text(), "Running · 5 % CPU");
  EXPECT_TRUE(rows.at("m3")->cell->caption_label->has_css_class("cv-bad"));

  // Known id: updated in place, in the same row widgets; a crashed machine that runs
  // again loses "cv-bad".
  SidebarCell* m3_cell = rows.at("m3")->cell;
  apply({VmUpdated{machine("m3", "Alpha two", "running")}});
  EXPECT_EQ(app()->sidebar_rows.get().at("m3"), rows.at("m3"));
  EXPECT_EQ(rows.at("m3")->cell, m3_cell);
  EXPECT_EQ(row_named("vm:m3"), m3_cell->root);
  EXPECT_EQ(m3_cell->name_label->get_text(), "Alpha two");
  EXPECT_FALSE(m3_cell->caption_label->has_css_class("cv-bad"));

  // A new name that sorts elsewhere moves the rows, reusing their entries, and keeps the selection.
  show_view(*app(), Route::vm("m3", "overview"));
  EXPECT_TRUE(is_selected("vm:m3"));
  apply({VmUpdated{machine("m3", "zeta", "running")}});
  EXPECT_EQ(sidebar_row_names(),
            (std::vector<std::string>{"machines", "images", "import", "vm:m2", "vm:m1", "vm:m3"}));
  EXPECT_EQ(app()->sidebar_rows.get().at("m3"), rows.at("m3"));
  EXPECT_TRUE(is_selected("vm:m3"));
  ASSERT_TRUE(pump_until([&] { return rows.at("m3")->cell != nullptr; }));
  EXPECT_EQ(rows.at("m3")->cell->name_label->get_text(), "zeta");

  // Removal drops the row; a route to a machine without a row selects "machines".
  apply({VmRemoved{"m3"}, VmRemoved{"not-there"}});
  pump_until([&] { return row_named("vm:m3") == nullptr; });
  EXPECT_EQ(row_named("vm:m3"), nullptr);
  EXPECT_EQ(app()->model->machines().count("m3"), 0u);
  select_sidebar_row(*app());
  EXPECT_TRUE(is_selected("machines"));
  EXPECT_EQ(heading_text(), "Virtual machines\n1/2");

  // The last machine gone: no heading either.
  apply({VmRemoved{"m1"}, VmRemoved{"m2"}});
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import"}));
}

TEST_F(SidebarWindow, OneEventRefreshesOneRowOfALargeLibrary) {
  auto id_of = [](int i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%03d", i);
    return std::string(id);
  };
  std::vector<AppEvent> batch;
  for (int i = 0; i < 500; ++i) batch.emplace_back(VmUpdated{machine(id_of(i), "Machine " + id_of(i), "stopped")});
  apply(std::move(batch));
  ASSERT_TRUE(pump_until([&] { return row_named("vm:s000") && row_named("vm:s000")->get_mapped(); }));

  // Every machine is listed, in order (a library this size enters over a few turns of
  // the main loop); widgets exist for the rows around the view only (the toolkit keeps
  // a bounded number of them), not for the whole library.
  std::vector<std::string> expected{"machines", "images", "import"};
  for (int i = 0; i < 500; ++i) expected.push_back("vm:" + id_of(i));
  ASSERT_TRUE(pump_until([&] { return sidebar_row_names() == expected; }))
      << ::testing::PrintToString(sidebar_row_names());
  const auto rows = app()->sidebar_rows.get();
  std::size_t bound = 0;
  for (const auto& [id, row] : rows) bound += row->cell != nullptr;
  EXPECT_GT(bound, 0u);
  EXPECT_LT(bound, rows.size() / 2);

  // An event for one machine on screen changes its row's caption and nothing else:
  // the list keeps its rows (no splice) and every other row keeps its widgets and texts.
  std::map<std::string, SidebarCell*> cells;
  for (const auto& [id, row] : rows) cells[id] = row->cell;
  const std::vector<std::string> before = sidebar_row_names();
  guint changes = 0;
  auto model = std::dynamic_pointer_cast<Gio::ListModel>(app()->sidebar->get_model());
  auto counted = model->signal_items_changed().connect([&](guint, guint, guint) { ++changes; });
  apply({VmUpdated{machine("s001", "Machine s001", "paused")}});
  counted.disconnect();
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(sidebar_row_names(), before);
  for (const auto& [id, row] : app()->sidebar_rows.get()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row->cell, cells[id]);
    if (!row->cell) continue;
    EXPECT_EQ(std::string(row->cell->caption_label->get_text()), id == "s001" ? "Paused" : "Stopped");
  }

  // A machine that is off screen changes without widgets; scrolled to, its row shows it.
  apply({VmUpdated{machine("s499", "Machine s499", "paused")}});
  EXPECT_EQ(app()->sidebar_rows.get().at("s499")->cell, nullptr);
  gtk_widget_activate_action(GTK_WIDGET(app()->sidebar->gobj()), "list.scroll-to-item", "u",
                             static_cast<guint>(expected.size()));  // the heading counts too
  ASSERT_TRUE(pump_until([] { return app()->sidebar_rows.get().at("s499")->cell != nullptr; })) << [] {
    std::string shown;
    for (const auto& [id, row] : app()->sidebar_rows.get())
      if (row->cell) shown += id + " ";
    auto adjustment = app()->sidebar->get_vadjustment();
    return shown + " value " + std::to_string(adjustment->get_value()) + " upper " +
           std::to_string(adjustment->get_upper()) + " page " + std::to_string(adjustment->get_page_size());
  }();
  EXPECT_EQ(std::string(app()->sidebar_rows.get().at("s499")->cell->caption_label->get_text()), "Paused");

  // A rename to the front, a removal and a new machine between two others; a route
  // to the renamed one selects its row.
  apply({VmUpdated{machine("s150", "Aardvark", "stopped")}, VmRemoved{"s010"},
         VmUpdated{machine("new", "Machine s035b", "running")}});
  show_view(*app(), Route::vm("s150", "overview"));
  std::vector<std::string> moved{"machines", "images", "import", "vm:s150"};
  for (int i = 0; i < 500; ++i) {
    if (i == 150 || i == 10) continue;
    moved.push_back("vm:" + id_of(i));
    if (i == 35) moved.push_back("vm:new");
  }
  EXPECT_EQ(sidebar_row_names(), moved);
  EXPECT_TRUE(is_selected("vm:s150"));
}

TEST_F(SidebarWindow, FocusComingBackToTheListKeepsThePage) {
  // Under the wizard the sidebar marks "Virtual machines". When the focused widget
  // leaves with a page, the window hands focus to the list, which selects that row
  // again: the wizard must stay.
  show_view(*app(), Route::new_vm());
  ASSERT_TRUE(is_selected("machines"));
  ASSERT_TRUE(app()->sidebar->child_focus(Gtk::DirectionType::TAB_FORWARD));
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(current_route(*app()).kind, Route::Kind::NewVm);

  // A row the user moves to does open its page.
  user_selects("images");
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
