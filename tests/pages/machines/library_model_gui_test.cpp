// The library page built against a model and a shell of the test's own, without the
// application: it follows the model's signals (no update() is called here) and asks
// its shell, not the application, for the views its buttons lead to.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>
#include <nlohmann/json.hpp>

#include "pages/library_tiles.hpp"
#include "pages/machines/machines_page.hpp"
#include "pages/page_helpers.hpp"
#include "shell/app_model.hpp"
#include "shell/page_context.hpp"

namespace cvtest {
namespace {

// Keeps what the page asked of the shell.
class RecordingShell final : public cv::PageShell {
 public:
  void show(cv::Route route) override { shown.push_back(std::move(route)); }
  void show_with_notice(cv::Route route, cv::ViewNotice) override { shown.push_back(std::move(route)); }
  void refresh_header() override { ++header_refreshes; }
  void follow_tab(const std::string&, const std::string&) override {}
  Gtk::Window* window() const override { return nullptr; }
  bool on_screen(const cv::Page&) const override { return true; }

  std::vector<cv::Route> shown;
  int header_refreshes = 0;
};

cv::VmSummary machine(const std::string& id, const std::string& name) {
  cv::VmSummary vm;
  vm.id = id;
  vm.name = name;
  vm.state = cv::MachineState::Stopped;
  vm.memory_mib = 512;
  vm.vcpus = 1;
  return vm;
}

struct OwnLibrary {
  OwnLibrary() {
    gtk_init();
    Gtk::init_gtkmm_internals();
    page = std::dynamic_pointer_cast<cv::MachinesPage>(cv::build_machines_page({model, shell}));
    window = new Gtk::Window();
    window->set_default_size(1180, 780);
    window->set_child(page->widget());
    window->present();
  }
  ~OwnLibrary() {
    window->unset_child();
    window->destroy();
    page.reset();
    pump_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> tiles() { return library_tile_names(page->widget()); }

  std::shared_ptr<cv::AppModel> model = std::make_shared<cv::AppModel>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<cv::MachinesPage> page;
  Gtk::Window* window = nullptr;
};

using Names = std::vector<std::string>;

TEST(LibraryOnItsOwnModel, FollowsTheModelsSignalsInLibraryOrder) {
  OwnLibrary library;
  ASSERT_TRUE(library.page);
  EXPECT_EQ(library.tiles(), Names{});  // nothing loaded yet: the spinner, no grid

  std::map<std::string, cv::VmSummary> machines;
  for (auto [id, name] : {std::pair{"m1", "alpha"}, {"m2", "Bravo"}, {"m3", "charlie"}})
    machines[id] = machine(id, name);
  library.model->replace_machines(std::move(machines));
  ASSERT_TRUE(pump_until([&] { return library.tiles() == Names{"m1", "m2", "m3", "new"}; }))
      << testing::PrintToString(library.tiles());
  EXPECT_TRUE(shows_label(library.page->widget(), "Need attention"));

  // A new name sorts the tile to its place and shows on it.
  library.model->put_machine(machine("m3", "Aardvark"));
  ASSERT_TRUE(pump_until([&] { return library.tiles() == Names{"m3", "m1", "m2", "new"}; }))
      << testing::PrintToString(library.tiles());
  EXPECT_TRUE(pump_until([&] { return shows_label(library.page->widget(), "Aardvark"); }));

  // A machine that starts keeps its name but moves ahead of the stopped ones.
  cv::VmSummary running = machine("m2", "Bravo");
  running.state = cv::MachineState::Running;
  library.model->put_machine(running);
  EXPECT_TRUE(pump_until([&] { return library.tiles() == Names{"m2", "m3", "m1", "new"}; }))
      << testing::PrintToString(library.tiles());

  // Machines that come and go.
  library.model->put_machine(machine("m4", "delta"));
  library.model->remove_machine("m1");
  EXPECT_TRUE(pump_until([&] { return library.tiles() == Names{"m2", "m3", "m4", "new"}; }))
      << testing::PrintToString(library.tiles());

  // The host facts reach the subtitle, and the header is told.
  const int refreshes = library.shell->header_refreshes;
  library.model->set_host(std::make_shared<const nlohmann::json>(
      nlohmann::json{{"hostname", "own-host"}, {"memory_mib", 16384}}));
  EXPECT_TRUE(pump_until([&] { return library.shell->header_refreshes > refreshes; }));
  EXPECT_NE(library.page->subtitle().find("own-host"), std::string::npos) << library.page->subtitle();
}

TEST(LibraryOnItsOwnModel, ButtonsAskItsShellForTheirViews) {
  OwnLibrary library;
  library.model->replace_machines({{"m1", machine("m1", "alpha")}});
  ASSERT_TRUE(pump_until([&] { return library.tiles() == Names{"m1", "new"}; }));
  const std::vector<Gtk::Widget*> header = library.page->header_widgets();
  ASSERT_EQ(header.size(), 2u);
  click(header[0]);  // "Import…"
  click(header[1]);  // the add button
  ASSERT_EQ(library.shell->shown.size(), 2u);
  EXPECT_EQ(library.shell->shown[0], cv::Route::import_page());
  EXPECT_EQ(library.shell->shown[1], cv::Route::new_vm());

  // The last machine gone: the welcome, whose own buttons take over from the header's.
  library.model->remove_machine("m1");
  ASSERT_TRUE(pump_until([&] { return shows_label(library.page->widget(), "Welcome to Corrivan"); }));
  EXPECT_TRUE(library.page->header_widgets().empty());
  click(find_button(library.page->widget(), "New virtual machine…"));
  ASSERT_EQ(library.shell->shown.size(), 3u);
  EXPECT_EQ(library.shell->shown[2], cv::Route::new_vm());
}

}  // namespace
}  // namespace cvtest
