/*
 * Drives the real main window through its start, the loss of its engine, its navigation and its
 * About window. The shell fixture opens the window, and app() gives the state that tests and
 * window share. Events and routes go in through apply_app_events, show_view and button signals,
 * and results are read back from the widgets and the model. Work that finishes later is awaited
 * with pump_until, while results that must be there at once are checked without pumping. A stored
 * machine or a missing engine program is set up before open_window, except where the engine is to
 * fail later.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include "app/engine_banner.hpp"
#include "app/event_loop.hpp"
#include "app/sidebar.hpp"
#include "app/shell_fixture.hpp"
#include "daemon/engine_fixture.hpp"
#include "engine/version.hpp"
#include "shell/router.hpp"
#include "support/keyboard.hpp"
#include "support/main_loop.hpp"
#include "ui/adw.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

// The banner's label texts joined into one string; an empty string means that no notice is
// showing.
std::string banner_text() { return testing::ShellFixture::joined_label_texts(*app()->banner_box); }

std::string header_title() { return testing::ShellFixture::label_texts(*app()->page_title).at(0); }

std::string screenshot_path(const std::string& name) {
  const std::string dir = std::string(CORRIVAN_BIN_DIR) + "/../screenshots";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

using MainWindow = testing::ShellFixture;

TEST_F(MainWindow, OpensWithItsSidebarAndHomeAndConnects) {
  open_window();
  Gtk::ApplicationWindow& window = *app()->window;
  EXPECT_EQ(window.get_title(), "Corrivan");
  int width = 0, height = 0;
  window.get_default_size(width, height);
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 780);
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import"}));
  EXPECT_EQ(joined_label_texts(*app()->sidebar), "Virtual machines\nImages\nImport");
  // The home page and its title are there before the engine answers; nothing up to this point
  // waits for it.
  EXPECT_EQ(current_route(*app()), Route::home());
  EXPECT_EQ(header_title(), "Virtual machines");
  EXPECT_NE(app()->content_box->get_first_child(), nullptr);
  EXPECT_FALSE(app()->back_button->get_visible());
  EXPECT_EQ(app()->application->get_accels_for_action("app.quit"), std::vector<Glib::ustring>{"<Control>q"});
  EXPECT_EQ(app()->application->get_accels_for_action("app.new-vm"), std::vector<Glib::ustring>{"<Control>n"});
  EXPECT_EQ(app()->application->get_accels_for_action("app.help"), std::vector<Glib::ustring>{"F1"});

  ASSERT_TRUE(wait_for_engine());
  EXPECT_EQ(banner_text(), "");
  EXPECT_TRUE(app()->engine_connected);
  EXPECT_FALSE(app()->model->engine_error().has_value());

  EXPECT_TRUE(save_window_png(screenshot_path("shell-light.png")));
  adw::set_color_scheme(adw::ColorScheme::ForceDark);
  EXPECT_TRUE(save_window_png(screenshot_path("shell-dark.png")));
  // The colour scheme belongs to the whole process, so it is put back for the tests that follow.
  adw::set_color_scheme(adw::ColorScheme::Default);
}

TEST_F(MainWindow, BannerShowsWhyTheEngineCouldNotStart) {
  use_engine_program(root_ + "/no-engine-here");
  open_window();
  EXPECT_EQ(banner_text(), "");  // still connecting
  ASSERT_TRUE(pump_until([] { return app()->model->engine_error().has_value(); }));
  const std::string error = *app()->model->engine_error();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(banner_text(), "Corrivan couldn't start its engine.\n" + error + " Quit Corrivan and open it again.");
  EXPECT_FALSE(engine_client(*app()).has_value());
  EXPECT_TRUE(save_window_png(screenshot_path("shell-engine-error.png")));
}

// The engine's whole log, added to the message when the restart test fails. A log that cannot be
// opened reads as an empty string.
std::string engine_log() {
  std::ifstream log(std::string(std::getenv("CORRIVAN_RUN_DIR")) + "/engine.log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

// Searches header_end depth first and gives the first button whose label or tooltip is `label`, so
// a button without text is found by its tooltip. It gives nullptr while there is no such button,
// so the tests poll it after showing a page. They look the button up again each time instead of
// keeping a pointer that a page change could leave dangling.
Gtk::Button* header_button(const std::string& label) {
  Gtk::Widget* found = nullptr;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    if (b && !found && (std::string(b->get_label()) == label || std::string(b->get_tooltip_text()) == label)) found = b;
    for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
  };
  walk(*app()->header_end);
  return dynamic_cast<Gtk::Button*>(found);
}

// The engine this window started is killed: the window starts it again as it did
// at launch, and works against the new one.
TEST_F(MainWindow, AKilledEngineIsStartedAgainAndTheWindowWorksWithIt) {
  // The machine is on disk before the first engine starts, so that engine and its successor can
  // both read it.
  cvtest::write_machine(root_ + "/data", "kept", cvtest::tiny_machine("Kept", "00000000-0000-4000-8000-00000000c0de"));
  open_window();
  ASSERT_TRUE(wait_for_engine());
  show_view(*app(), Route::vm("kept", "overview"));
  ASSERT_TRUE(pump_until([] { return header_button("Start") != nullptr; }));
  // The hand-off names the running engine by pid and token; this copy is kept to tell the new
  // engine from the killed one.
  const auto first = handoff();
  ASSERT_TRUE(first.has_value());

  ::kill(first->pid, SIGKILL);
  // The loss must be noticed first. The next wait then needs everything together: a new pid, a
  // live process, a connection and a cleared banner.
  ASSERT_TRUE(pump_until([] { return !app()->engine_connected; }));
  ASSERT_TRUE(pump_until([&] {
    const auto now = handoff();
    return now && now->pid != first->pid && cv::testing::process_alive(now->pid) && app()->engine_connected && banner_text().empty();
  }, std::chrono::seconds(120))) << "engine.json pid " << (handoff() ? handoff()->pid : 0) << ", connected "
                                 << app()->engine_connected << ", banner: " << banner_text() << "\n" << engine_log();
  EXPECT_FALSE(app()->model->engine_error().has_value());
  EXPECT_TRUE(app()->content_box->is_sensitive());
  // Being connected is not enough: the client must carry the token in the hand-off as it stands
  // after the restart.
  EXPECT_EQ(engine_client(*app())->token(), handoff()->token);
  // The page was read again from the new engine, and its actions reach it.
  ASSERT_TRUE(pump_until([] { return header_button("Start") && header_button("Start")->is_sensitive(); }));
  // Emitting the signal runs the handlers even on an insensitive button, hence the wait for
  // sensitivity just before.
  g_signal_emit_by_name(header_button("Start")->gobj(), "clicked");
  // Any state but Stopped will do, so a short-lived state in between need not be caught.
  EXPECT_TRUE(pump_until([] {
    const auto& vms = app()->model->machines();
    auto it = vms.find("kept");
    return it != vms.end() && it->second.state != MachineState::Stopped;
  }, std::chrono::seconds(60)));
}

// While the stream is down the window says it is reconnecting and offers nothing
// that would go to no engine; once it is back, everything is there again.
TEST_F(MainWindow, WhileReconnectingThePageOffersNothingThatNeedsTheEngine) {
  cvtest::write_machine(root_ + "/data", "kept", cvtest::tiny_machine("Kept", "00000000-0000-4000-8000-00000000c0de"));
  open_window();
  ASSERT_TRUE(wait_for_engine());
  show_view(*app(), Route::vm("kept", "overview"));
  ASSERT_TRUE(pump_until([] { return header_button("Start") != nullptr; }));
  EXPECT_TRUE(header_button("Start")->is_sensitive());
  // The stream says once that it is there, maybe only after the window has its
  // machines: a loss reported before that is overtaken by it (the notice waits no
  // more and none shows), so the loss is reported again once it is in.
  apply_app_events(*app(), {EngineConnected{false}});
  ASSERT_TRUE(pump_until([] { return !engine_banner_waiting(); }));
  if (banner_text().empty()) apply_app_events(*app(), {EngineConnected{false}});
  ASSERT_TRUE(pump_until([] { return banner_text() == "Reconnecting to Corrivan…"; }));
  EXPECT_FALSE(app()->content_box->is_sensitive());
  EXPECT_FALSE(header_button("Start")->is_sensitive()) << "Start would go to an engine that is gone";
  EXPECT_TRUE(save_window_png(screenshot_path("shell-reconnecting.png")));
  apply_app_events(*app(), {EngineConnected{true}});
  // No pumping here: the event must clear the banner and bring the controls back before
  // apply_app_events returns.
  EXPECT_EQ(banner_text(), "");
  EXPECT_TRUE(app()->content_box->is_sensitive());
  EXPECT_TRUE(header_button("Start")->is_sensitive());
}

// When the engine cannot be started again, the window says so, as it does when the
// first start fails, and its page offers nothing that would need the engine.
TEST_F(MainWindow, AnEngineThatCannotBeStartedAgainShowsTheStartError) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  const auto first = handoff();
  ASSERT_TRUE(first.has_value());
  // Changed only after the first engine is connected, so the first start succeeds and just the
  // restart fails.
  use_engine_program(root_ + "/no-engine-here");
  ::kill(first->pid, SIGKILL);
  ASSERT_TRUE(pump_until([] { return app()->model->engine_error().has_value(); }, std::chrono::seconds(120)));
  const std::string error = *app()->model->engine_error();
  EXPECT_NE(error.find("no-engine-here"), std::string::npos) << error;
  EXPECT_EQ(banner_text(), "Corrivan couldn't start its engine.\n" + error + " Quit Corrivan and open it again.");
  EXPECT_FALSE(app()->content_box->is_sensitive());
  EXPECT_TRUE(save_window_png(screenshot_path("shell-engine-lost.png")));
}

TEST_F(MainWindow, AStreamBackAtOnceShowsNoBanner) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  Gtk::Widget* page_before = app()->content_box->get_first_child();
  // Loss and return are applied without running the main loop in between, so the delayed notice
  // has no chance to appear. Pumping here could let its delay run out.
  apply_app_events(*app(), {EngineConnected{false}});
  EXPECT_EQ(banner_text(), "");
  EXPECT_TRUE(engine_banner_waiting());
  apply_app_events(*app(), {EngineConnected{true}});
  EXPECT_FALSE(engine_banner_waiting()) << "the notice would still show after the stream came back";
  EXPECT_EQ(banner_text(), "");
  EXPECT_EQ(app()->banner_box->get_first_child(), nullptr);
  EXPECT_EQ(app()->content_box->get_first_child(), page_before);
}

TEST_F(MainWindow, RouterBuildsAFreshPageAndShowsBackOnInnerRoutes) {
  open_window({.snapshot_dir = {}, .exercise_console_dir = {}, .page = "images", .exercise = false});
  EXPECT_EQ(current_route(*app()), Route::images());
  // Holding the earlier pages keeps them alive, so a new page cannot reuse their address and the
  // comparisons below tell them apart for certain.
  PagePtr first = app()->current_page.get();
  show_view(*app(), Route::home());
  PagePtr second = app()->current_page.get();
  show_view(*app(), Route::home());
  EXPECT_NE(app()->current_page.get(), second);
  EXPECT_NE(second, first);
  // Exactly one child shows that each old page was taken out when its successor went in.
  int children = 0;
  for (auto* c = app()->content_box->get_first_child(); c; c = c->get_next_sibling()) ++children;
  EXPECT_EQ(children, 1);

  open_vm_tab(*app(), "m1", "console");
  EXPECT_EQ(current_route(*app()), Route::vm("m1", "console"));
  EXPECT_TRUE(app()->back_button->get_visible());
  // follow_vm_tab changes the tab only for the machine on screen: the call for other leaves m1 at
  // console, and the next one moves it to logs.
  follow_vm_tab(*app(), "other", "logs");
  EXPECT_EQ(current_route(*app()), Route::vm("m1", "console"));
  follow_vm_tab(*app(), "m1", "logs");
  EXPECT_EQ(current_route(*app()), Route::vm("m1", "logs"));
  g_signal_emit_by_name(app()->back_button->gobj(), "clicked");
  EXPECT_EQ(current_route(*app()), Route::home());
  EXPECT_FALSE(app()->back_button->get_visible());
}

// Depth-first search that includes `root` itself and compares only the label, unlike
// header_button. Gives nullptr when nothing matches.
Gtk::Button* button_labelled(Gtk::Widget& root, const std::string& label) {
  if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && std::string(b->get_label()) == label) return b;
  for (auto* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Button* found = button_labelled(*c, label)) return found;
  return nullptr;
}

// True when the focus is on `area` or on a widget below it; false when nothing in the window has
// the focus.
bool focus_inside(Gtk::Widget& area) {
  Gtk::Widget* focus = app()->window->get_focus();
  return focus && (focus == &area || focus->is_ancestor(area));
}

std::string focus_name() {
  Gtk::Widget* focus = app()->window->get_focus();
  return focus ? G_OBJECT_TYPE_NAME(focus->gobj()) : "nothing";
}

// A page opened by a shortcut or a button takes the keyboard focus to its first
// control; one opened from the sidebar leaves the focus in the sidebar.
TEST_F(MainWindow, TheFocusGoesToAPageOpenedByAShortcutOrAButtonAndStaysInTheSidebarOtherwise) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  // Key presses go to the active window, so the shortcut could be lost without this wait.
  ASSERT_TRUE(cvtest::wait_active(GTK_WINDOW(app()->window->gobj())));
  app()->sidebar->grab_focus();
  ASSERT_TRUE(pump_until([] { return focus_inside(*app()->sidebar); })) << focus_name();

  ASSERT_TRUE(cvtest::press_keys({GDK_KEY_Control_L, GDK_KEY_n}));
  ASSERT_TRUE(pump_until([] { return current_route(*app()).kind == Route::Kind::NewVm; }));
  EXPECT_TRUE(pump_until([] { return focus_inside(*app()->content_box); })) << "Ctrl+N left the focus on " << focus_name();

  // The library's Import… button.
  show_view(*app(), Route::home());
  Gtk::Button* import = nullptr;
  ASSERT_TRUE(pump_until([&] {
    import = button_labelled(*app()->content_box, "Import…");
    // The button may sit in the page or in the header, so both are searched on each poll until it
    // is mapped.
    if (!import) import = button_labelled(*app()->header_end, "Import…");
    return import && import->get_mapped();
  }));
  import->grab_focus();
  g_signal_emit_by_name(import->gobj(), "clicked");
  ASSERT_TRUE(pump_until([] { return current_route(*app()).kind == Route::Kind::Import; }));
  EXPECT_TRUE(pump_until([] { return focus_inside(*app()->content_box); })) << "Import… left the focus on " << focus_name();

  // A sidebar row picked by keyboard: the focus stays on the sidebar.
  app()->sidebar->grab_focus();
  ASSERT_TRUE(focus_inside(*app()->sidebar));
  const std::vector<std::string> rows = cv::sidebar_row_names(*app());
  const auto images = std::find(rows.begin(), rows.end(), "images");
  ASSERT_NE(images, rows.end());
  // A row's place in the name list is also its place in the selection: with machines, images,
  // import this selects 1.
  sidebar_selection(*app()).set_selected(static_cast<guint>(images - rows.begin()));
  ASSERT_TRUE(pump_until([] { return current_route(*app()) == Route::images(); }));
  // The route can change before a page takes the focus, so the loop runs on for a while to catch a
  // late move.
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(focus_inside(*app()->sidebar)) << "the sidebar lost the focus to " << focus_name();
}

TEST_F(MainWindow, NarrowWindowFoldsAndBackShowsTheSidebar) {
  use_engine_program(root_ + "/no-engine-here");
  open_window();
  Gtk::Widget& leaflet = *app()->leaflet;
  EXPECT_FALSE(adw::leaflet_folded(leaflet));
  app()->window->set_default_size(380, 500);
  ASSERT_TRUE(pump_until([&] { return adw::leaflet_folded(leaflet); }, std::chrono::seconds(10)));
  EXPECT_TRUE(app()->back_button->get_visible());  // on Home, because folded
  // g_object_get hands over a reference of its own, which is dropped at once. The pointer serves
  // only for comparing, and the leaflet still holds the child.
  auto visible_child = [&] {
    GtkWidget* child = nullptr;
    g_object_get(leaflet.gobj(), "visible-child", &child, nullptr);
    if (child) g_object_unref(child);
    return child;
  };
  EXPECT_EQ(visible_child(), GTK_WIDGET(app()->content_pane->gobj()));
  pump_for(std::chrono::milliseconds(600));  // the folding transition ends first
  g_signal_emit_by_name(app()->back_button->gobj(), "clicked");
  EXPECT_NE(visible_child(), GTK_WIDGET(app()->content_pane->gobj()));  // the sidebar pane
  // Any navigation brings the content pane back, with Back visible.
  show_view(*app(), Route::images());
  EXPECT_EQ(visible_child(), GTK_WIDGET(app()->content_pane->gobj()));
  EXPECT_TRUE(app()->back_button->get_visible());
}

TEST_F(MainWindow, AboutWindowFollowsTheColourScheme) {
  use_engine_program(root_ + "/no-engine-here");
  open_window();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    adw::set_color_scheme(dark ? adw::ColorScheme::ForceDark : adw::ColorScheme::ForceLight);
    app()->application->activate_action("about");
    Gtk::Window* about = nullptr;
    // The toplevel list also holds the main window and may hold one closed earlier, hence the test
    // of both title and visibility.
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (w->get_title() == "About Corrivan" && w->get_visible()) about = w;
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->get_modal());
    EXPECT_EQ(about->get_transient_for(), app()->window);
    EXPECT_EQ(about->has_css_class("cv-dark"), dark);
    const std::string texts = joined_label_texts(*about);
    EXPECT_NE(texts.find("Corrivan\nVersion " + std::string(cv::kVersion) + "\nCreate and run Windows, Linux and macOS virtual machines on your "
                         "computer.\nHelp · Support · Privacy · Licences"),
              std::string::npos);
    // The separators' colour is written into the label's markup, where the stylesheet does not
    // change it, so it is checked for each scheme: #B7B7B7 in dark, #555555 in light.
    bool separators = false;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
      if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->has_css_class("cv-about-links"))
        separators = label->get_label().find(dark ? "foreground=\"#B7B7B7\"" : "foreground=\"#555555\"") !=
                     Glib::ustring::npos;
      for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
    };
    walk(*about);
    EXPECT_TRUE(separators);
    EXPECT_TRUE(save_window_png(*about, screenshot_path(dark ? "about-dark.png" : "about-light.png")));
    // Closed so that the next pass finds its own window and not this one.
    about->close();
  }
  adw::set_color_scheme(adw::ColorScheme::Default);
}

}  // namespace
}  // namespace cv
