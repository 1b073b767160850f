// Pages shown at start-up are built before the application has found (here:
// started) its engine; each loads what it shows once the connection comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/flowboxchild.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/spinner.h>

#include "app/shell_fixture.hpp"
#include "daemon/engine_fixture.hpp"
#include "pages/images/images_page.hpp"
#include "pages/import/import_page.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/settings/settings_window.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"
#include "ui/accessible_names.hpp"

namespace cv::pages_before_engine {
namespace {

using cvtest::pump_until;

namespace fs = std::filesystem;

// The directory is made on the way, so a caller can write to the returned path at once;
// create_directories accepts one that is already there, which lets each test call this.
std::string screenshot_path(const std::string& name) {
  const std::string dir = std::string(CORRIVAN_BIN_DIR) + "/../screenshots";
  fs::create_directories(dir);
  return dir + "/" + name;
}

// Walks the tree depth first, parents before children, and tests `root` itself as well. It also
// descends below a match, so nested matches are found too. The pointers are borrowed from the
// widget tree and hold only until that part of it is rebuilt, so the waiting conditions collect
// them afresh on each try.
std::vector<Gtk::Widget*> all_under(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& pred) {
  std::vector<Gtk::Widget*> out;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (pred(w)) out.push_back(&w);
    for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
  };
  walk(root);
  return out;
}

// The mapped spinners that still turn under `root`.
std::size_t spinning(Gtk::Widget& root) {
  // The spinning flag can stay set on a spinner that is hidden, so one counts only while it is
  // mapped too. Before the window is shown the count is 0 for that reason.
  return all_under(root, [](Gtk::Widget& w) {
           auto* s = dynamic_cast<Gtk::Spinner*>(&w);
           return s && s->get_mapped() && s->get_spinning();
         }).size();
}

// The names the pages give their tiles (flow box children) under `root`; chips
// are flow box children too, with no name of ours.
std::vector<std::string> tile_names(Gtk::Widget& root) {
  std::vector<std::string> names;
  // GTK answers with the type's name for a widget that was given none, so a name equal to the type
  // name marks a child nobody named, and it is left out.
  for (Gtk::Widget* w : all_under(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::FlowBoxChild*>(&w); }))
    if (std::string(w->get_name()) != G_OBJECT_TYPE_NAME(w->gobj())) names.push_back(w->get_name());
  return names;
}

// The label's whole text must match, and a label that is not mapped does not count.
bool shows_text(Gtk::Widget& root, const std::string& text) {
  return !all_under(root, [&](Gtk::Widget& w) {
            auto* l = dynamic_cast<Gtk::Label*>(&w);
            return l && l->get_mapped() && std::string(l->get_text()) == text;
          }).empty();
}

class PagesBeforeTheEngine : public testing::ShellFixture {
 protected:
  // Opens the window on `page` and checks that the page came before the engine.
  void open_on(const std::string& page) {
    open_window({.snapshot_dir = {}, .exercise_console_dir = {}, .page = page, .exercise = false});
    // Has to come before the pumping below: while the main loop turns, the engine may connect, and
    // the test would no longer show a page built without it.
    ASSERT_FALSE(engine_client(*app()).has_value()) << "the engine answered before the page was built";
    ASSERT_TRUE(app()->current_page.get());
    // The window is shown once the toolkit's pending work is done; its spinners turn once shown.
    ASSERT_TRUE(pump_until([] { return app()->window->get_mapped(); }));
  }
  Gtk::Widget& content() { return *app()->content_box; }
};

TEST_F(PagesBeforeTheEngine, ImagesListsTheLibraryAndTheCatalogue) {
  open_on("images");
  auto page = std::dynamic_pointer_cast<ImagesPage>(app()->current_page.get());
  ASSERT_TRUE(page);
  // Zero now and exactly one after the connection shows that the page held its request back until
  // then, rather than starting one early and repeating it.
  EXPECT_EQ(page->image_requests_started(), 0u);
  ASSERT_TRUE(wait_for_engine());
  EXPECT_TRUE(pump_until([&] { return page->image_requests_started() == 1 && page->image_list_settled(); }));
  // The fixture gives every test a fresh home and data directory, so the library is empty and the
  // loaded page shows its placeholder.
  EXPECT_TRUE(pump_until([&] { return shows_text(content(), "No images yet. Scan this computer for ISOs and disk images "
                                                            "you already have, add a folder you know about, or download "
                                                            "one from the catalogue below."); }));
  EXPECT_TRUE(pump_until([&] { return !tile_names(content()).empty(); })) << "the catalogue never came";
  EXPECT_EQ(spinning(content()), 0u);
  EXPECT_EQ(app()->current_page.get(), page) << "the page was rebuilt rather than loaded";
  // The header's Add menu reads as what it does, not as its class.
  std::vector<Gtk::Widget*> add = all_under(*app()->header_end, [](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::MenuButton*>(&w);
    return b && std::string(b->get_label()) == "Add";
  });
  // Asserted rather than expected, because front() below needs an element.
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(cvtest::accessible_name(GTK_WIDGET(add.front()->gobj())), "Add images");
  EXPECT_TRUE(save_window_png(screenshot_path("images-before-engine.png")));
}

TEST_F(PagesBeforeTheEngine, NewMachineOffersItsTemplates) {
  open_on("new");
  auto page = std::dynamic_pointer_cast<NewVmWizard>(app()->current_page.get());
  ASSERT_TRUE(page);
  // open_on has waited for the window to be mapped, so the spinner can already be counted here.
  EXPECT_EQ(spinning(*page->templates_box), 1u);
  ASSERT_TRUE(wait_for_engine());
  EXPECT_TRUE(pump_until([&] { return !tile_names(*page->templates_box).empty(); })) << "the templates never came";
  EXPECT_EQ(spinning(*page->templates_box), 0u);
  EXPECT_EQ(app()->current_page.get(), page);
  EXPECT_TRUE(save_window_png(screenshot_path("new-vm-before-engine.png")));
}

TEST_F(PagesBeforeTheEngine, ImportScansForMachineFolders) {
  // A machine folder of another library, where the scan looks by default.
  const fs::path found = fs::path(root_) / "home" / "VMs" / "zeta";
  // The folder is completed before the window opens, since the scan may run as soon as the engine
  // is connected.
  fs::create_directories(found);
  nlohmann::json zeta = cvtest::tiny_machine("zeta", "11111111-1111-4111-8111-1111111111a1");
  zeta["disks"] = nlohmann::json::array();
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // window opens.
  std::ofstream(found / "config.json") << zeta.dump();
  open_on("import");
  auto page = std::dynamic_pointer_cast<ImportPage>(app()->current_page.get());
  ASSERT_TRUE(page);
  ASSERT_TRUE(wait_for_engine());
  // The tile is named after its folder's path. Comparing the whole list also fails if the scan
  // offers a second folder.
  EXPECT_TRUE(pump_until([&] { return tile_names(*page->found_box) == std::vector<std::string>{found.string()}; }))
      << ::testing::PrintToString(tile_names(*page->found_box));
  EXPECT_EQ(std::string(page->other_ways_heading->get_text()), "Other ways in");
  EXPECT_EQ(app()->current_page.get(), page);
  EXPECT_TRUE(save_window_png(screenshot_path("import-before-engine.png")));
}

TEST_F(PagesBeforeTheEngine, SettingsOpenedMeanwhileLoad) {
  open_on("");
  app()->application->activate_action("settings");
  SettingsStatePtr settings = current_settings_window();
  ASSERT_TRUE(settings && settings->window);
  EXPECT_EQ(spinning(*settings->window), 1u);
  ASSERT_TRUE(wait_for_engine());
  // Data and display are both awaited: an object means that the settings have arrived, no turning
  // spinner that the window has stopped waiting for them.
  EXPECT_TRUE(pump_until([&] { return settings->settings.is_object() && spinning(*settings->window) == 0; }))
      << "the settings window never loaded";
  // The window is passed here because the one-argument form renders the main window.
  EXPECT_TRUE(save_window_png(*settings->window, screenshot_path("settings-before-engine.png")));
  // TearDown hides only the main window, so this one is closed here.
  settings->window->close();
}

}  // namespace
}  // namespace cv::pages_before_engine
