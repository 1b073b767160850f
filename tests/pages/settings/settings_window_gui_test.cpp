// The settings window and its General page in the real application against the
// real engine: opening, rebuilding, the pending notice, saves read back from the
// engine, the folder chooser, the sign-in entry and the About entry.
#include <gtest/gtest.h>

#include "engine/version.hpp"
#include "pages/settings/autostart_entry.hpp"
#include "pages/settings/general_page.hpp"
#include "pages/settings/settings_harness.hpp"
#include "ui/handlers.hpp"
#include "ui/theme.hpp"

namespace cvtest {
namespace {

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_harness().ready()) << settings_harness().engine().log();
    close_settings();
  }
  void TearDown() override { close_settings(); }
};

Gtk::Switch* row_switch(Gtk::ListBoxRow* row) { return row ? find_in<Gtk::Switch>(*row) : nullptr; }

TEST_F(SettingsWindow, OpensFromTheMenuOnGeneralAndASecondOpenPresentsIt) {
  // The menu's entry is live: the action is enabled and bound to Ctrl+comma.
  auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(cv::app()->application->lookup_action("settings"));
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->get_enabled());
  const auto accels = cv::app()->application->get_accels_for_action("app.settings");
  EXPECT_EQ(std::vector<std::string>(accels.begin(), accels.end()), std::vector<std::string>{"<Control>comma"});

  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->pages.size(), 3u);
  Gtk::Window& window = *state->window;
  EXPECT_EQ(std::string(window.get_title()), "Settings");
  EXPECT_TRUE(window.get_modal());
  EXPECT_EQ(window.get_transient_for(), cv::app()->window);
  EXPECT_EQ(visible_page(state), "general");
  EXPECT_EQ(cv::adw::preferences_page_name(*state->pages[1]), "qemu");
  EXPECT_EQ(cv::adw::preferences_page_name(*state->pages[2]), "network");
  // The app's copy is the engine's object.
  EXPECT_EQ(*cv::app()->model->settings(), engine_settings());

  // Library, Appearance, close and sign-in rows; the folders; the version line.
  Gtk::ListBoxRow* library = row_titled(window, "Library");
  ASSERT_TRUE(library);
  const std::string data_dir = engine_settings().value("data_dir", "");
  EXPECT_EQ(row_subtitle_text(*library), data_dir + "\nVirtual machine folders, downloaded images and logs.");
  EXPECT_TRUE(find_button(*library, "Show in Files"));
  EXPECT_TRUE(row_titled(window, "Appearance"));
  EXPECT_TRUE(row_titled(window, "Keep Corrivan running when the window closes"));
  EXPECT_TRUE(row_titled(window, "Start Corrivan when you sign in"));
  EXPECT_TRUE(row_titled(window, "None yet"));
  Gtk::ListBoxRow* about = row_titled(window, "Corrivan");
  ASSERT_TRUE(about);
  EXPECT_EQ(row_subtitle_text(*about).rfind("Version " + std::string(cv::kVersion) + " \u00B7 QEMU ", 0), 0u) << row_subtitle_text(*about);
  EXPECT_EQ(row_subtitle_text(*about).find("not found"), std::string::npos);

  // Again: the same window comes forward and nothing is loaded (a load would
  // replace the pages).
  Gtk::Widget* first_page = state->pages.front();
  cv::app()->application->activate_action("settings");
  EXPECT_EQ(cv::current_settings_window(), state);
  EXPECT_FALSE(pump_until([&] { return state->pages.front() != first_page; }, 1500ms));

  screenshot_both(window, "settings-general");
}

TEST_F(SettingsWindow, ThemeAndCloseSavesReachTheEngineAndTheAppsCopy) {
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  Gtk::Window& window = *state->window;
  Gtk::ListBoxRow* appearance = row_titled(window, "Appearance");
  ASSERT_TRUE(appearance);
  EXPECT_EQ(cv::adw::combo_row_selected(*appearance), 0u);  // "system"
  cv::adw::combo_row_set_selected(*appearance, 2);          // "Dark", as the popover does
  EXPECT_EQ(cv::adw::color_scheme(), cv::adw::ColorScheme::ForceDark);  // applied at once
  ASSERT_TRUE(pump_until([] { return engine_settings().value("theme", "") == "dark"; }));
  ASSERT_TRUE(pump_until([] { return cv::app()->model->settings()->value("theme", "") == "dark"; }));
  EXPECT_EQ(state->settings.value("theme", ""), "dark");

  Gtk::Switch* close = row_switch(row_titled(window, "Keep Corrivan running when the window closes"));
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->get_active());
  Gtk::Widget* page_before = state->pages.front();
  close->set_active(false);
  ASSERT_TRUE(pump_until([] { return engine_settings().value("close_to_tray", true) == false; }));
  ASSERT_TRUE(pump_until([] { return cv::app()->model->settings()->value("close_to_tray", true) == false; }));
  // No reload: the switch that made the change already shows it.
  EXPECT_EQ(state->pages.front(), page_before);
  EXPECT_FALSE(close->get_active());

  // A fresh window reads both back.
  close_settings();
  state = open_settings();
  ASSERT_TRUE(state);
  EXPECT_EQ(cv::adw::combo_row_selected(*row_titled(*state->window, "Appearance")), 2u);
  EXPECT_FALSE(row_switch(row_titled(*state->window, "Keep Corrivan running when the window closes"))->get_active());

  // Put back: the theme through the combo row, then the switch.
  cv::adw::combo_row_set_selected(*row_titled(*state->window, "Appearance"), 0);
  row_switch(row_titled(*state->window, "Keep Corrivan running when the window closes"))->set_active(true);
  ASSERT_TRUE(pump_until([] {
    const auto s = engine_settings();
    return s.value("theme", "") == "system" && s.value("close_to_tray", false);
  }));
  EXPECT_EQ(cv::adw::color_scheme(), cv::adw::ColorScheme::Default);
}

TEST_F(SettingsWindow, FoldersAreAddedThroughTheChooserAndRemoved) {
  const fs::path isos = settings_harness().root().path / "isos & more";
  const fs::path disks = settings_harness().root().path / "disks";
  fs::create_directories(isos);
  fs::create_directories(disks);
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  Gtk::Window& window = *state->window;

  // The chooser is the toolkit's own dialog here (no portal): pick the folder in it.
  Gtk::ListBoxRow* none = row_titled(window, "None yet");
  ASSERT_TRUE(none);
  EXPECT_EQ(row_subtitle_text(*none),
            "Corrivan finds ISOs, cloud images, disks and firmware in them, and uses the files where they are.");
  click(find_button(*none, "Add folder\u2026"));
  GtkWidget* chooser = wait_file_chooser();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))), "Choose a folder of images");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(chooser))), GTK_WIDGET(window.gobj()));
  Gtk::Widget* first_page = state->pages.front();
  // Answered once the folder has loaded, as a user's click would be.
  ASSERT_TRUE(pick_folder(chooser, isos));
  ASSERT_TRUE(wait_built(state, first_page));
  ASSERT_TRUE(pump_until([&] { return row_titled(window, isos.string()) != nullptr; }));
  EXPECT_EQ(engine_settings()["image_folders"], nlohmann::json::array({isos.string()}));
  // The "&" stands as typed in the row, not as markup.
  EXPECT_TRUE(shows_label(window, isos.string()));
  EXPECT_TRUE(row_titled(window, "Add a folder"));

  // The same folder again saves nothing; a second one is appended.
  first_page = state->pages.front();
  cv::on_image_folder_chosen(state, {isos.string()}, isos.string());
  EXPECT_FALSE(wait_built(state, first_page, 1500ms));
  cv::on_image_folder_chosen(state, {isos.string()}, disks.string());
  ASSERT_TRUE(wait_built(state, first_page));
  EXPECT_EQ(engine_settings()["image_folders"], nlohmann::json::array({isos.string(), disks.string()}));

  // A name that isn't UTF-8 is refused before anything is sent.
  cv::on_image_folder_chosen(state, {isos.string(), disks.string()},
                             cv::Result<std::string, std::string>(cv::make_error(std::string(cv::kNotUtf8FileName))));
  GtkWidget* refusal = wait_message_dialog();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(dialog_text(refusal, "text"), cv::kNotUtf8FileName);
  gtk_dialog_response(GTK_DIALOG(refusal), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));

  // Remove takes the folder out; the other stays.
  first_page = state->pages.front();
  click(find_button(*row_titled(window, isos.string()), "Remove"));
  ASSERT_TRUE(wait_built(state, first_page));
  EXPECT_EQ(engine_settings()["image_folders"], nlohmann::json::array({disks.string()}));
  EXPECT_FALSE(row_titled(window, isos.string()));
  first_page = state->pages.front();
  click(find_button(*row_titled(window, disks.string()), "Remove"));
  ASSERT_TRUE(wait_built(state, first_page));
  EXPECT_EQ(engine_settings()["image_folders"], nlohmann::json::array());
}

TEST_F(SettingsWindow, ARefusedSaveShowsItsNoticeUntilReplacedAndTheControlReturns) {
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  Gtk::Window& window = *state->window;
  // The engine refuses a folder that doesn't exist.
  const std::string gone = (settings_harness().root().path / "no-such-folder").string();
  Gtk::Widget* first_page = state->pages.front();
  cv::on_image_folder_chosen(state, {}, gone);
  ASSERT_TRUE(wait_built(state, first_page));
  ASSERT_TRUE(state->notice);
  EXPECT_EQ(state->notice->heading, "That change wasn't saved");
  EXPECT_EQ(state->notice->kind, cv::NoticeKind::Error);
  EXPECT_FALSE(state->notice->body.empty());
  EXPECT_TRUE(shows_label(window, "That change wasn't saved"));
  EXPECT_TRUE(shows_label(window, state->notice->body));
  EXPECT_FALSE(row_titled(window, gone));
  EXPECT_TRUE(row_titled(window, "None yet"));
  EXPECT_EQ(engine_settings()["image_folders"], nlohmann::json::array());
  screenshot_both(window, "settings-general-notice");

  // Closing the notice only hides it; the next rebuild shows it again.
  Gtk::Button* close = dynamic_cast<Gtk::Button*>(find_first(window, [](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    return b && b->get_mapped() && std::string(b->get_tooltip_text()) == "Close";
  }));
  ASSERT_TRUE(close);
  click(close);
  EXPECT_FALSE(shows_label(window, "That change wasn't saved"));
  cv::build_settings_window(state);
  EXPECT_TRUE(pump_until([&] { return shows_label(window, "That change wasn't saved"); }));

  // Saved on the Network page, it waits on the General page.
  show_page(state, "network");
  first_page = state->pages.front();
  cv::save_setting(state, {{"image_folders", nlohmann::json::array()}}, true);
  ASSERT_TRUE(wait_built(state, first_page));
  EXPECT_EQ(visible_page(state), "network");
  EXPECT_FALSE(shows_label(window, "That change wasn't saved"));
  show_page(state, "general");
  EXPECT_TRUE(shows_label(window, "That change wasn't saved"));
}

TEST_F(SettingsWindow, ARestartNoticeRebuildsAndAReplyAfterCloseTouchesOnlyTheValues) {
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  // The engine applies every change at once; a reply asking for a restart is fed here.
  Gtk::Widget* first_page = state->pages.front();
  cv::on_setting_saved(state, {{"theme", "system"}}, false, nlohmann::json{{"restart_required", true}});
  ASSERT_TRUE(wait_built(state, first_page));
  EXPECT_TRUE(shows_label(*state->window, "Saved"));
  EXPECT_TRUE(shows_label(*state->window, "Network access changes take effect the next time Corrivan starts."));
  // Without it, and with "lan" in what was sent, nothing rebuilds and "lan" stays out.
  first_page = state->pages.front();
  const nlohmann::json lan_before = state->settings["lan"];
  cv::on_setting_saved(state, {{"close_to_tray", true}}, false, nlohmann::json{{"restart_required", "true"}});
  EXPECT_EQ(state->pages.front(), first_page);

  close_settings();
  EXPECT_EQ(state->window, nullptr);
  cv::on_setting_saved(state, {{"zz_probe", 7}}, true, nlohmann::json::object());
  EXPECT_EQ(state->settings.value("zz_probe", 0), 7);
  EXPECT_EQ(cv::app()->model->settings()->value("zz_probe", 0), 7);
  EXPECT_EQ(state->settings["lan"], lan_before);
  cv::build_settings_window(state);  // a closed window builds nothing
  EXPECT_TRUE(state->pages.empty());
  // The next opening is a new window with a new load.
  cv::SettingsStatePtr fresh = open_settings();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, state);
  EXPECT_FALSE(fresh->notice);
}

TEST_F(SettingsWindow, TheSignInSwitchWritesAndRemovesTheEntry) {
  const fs::path config = settings_harness().root().path / "sign-in" / "config";  // not there yet
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path entry = config / "autostart" / "app.corrivan.Corrivan.desktop";
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  Gtk::Window& window = *state->window;
  Gtk::Switch* toggle = row_switch(row_titled(window, "Start Corrivan when you sign in"));
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->get_active());

  toggle->set_active(true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(toggle->get_state());
  const std::string engine = std::string(CORRIVAN_BIN_DIR) + "/corrivan-engine";
  EXPECT_EQ(read_text_file(entry), cv::autostart_entry_text(engine).value());
  EXPECT_NE(read_text_file(entry).find("Exec=\"" + engine + "\" --background\n"), std::string::npos);
  cv::build_settings_window(state);
  EXPECT_TRUE(row_switch(row_titled(window, "Start Corrivan when you sign in"))->get_active());

  // An entry turned off by hand shows off; turning on writes the whole entry again.
  std::ofstream(entry) << "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n";
  cv::build_settings_window(state);
  toggle = row_switch(row_titled(window, "Start Corrivan when you sign in"));
  EXPECT_FALSE(toggle->get_active());
  toggle->set_active(true);
  EXPECT_EQ(read_text_file(entry), cv::autostart_entry_text(engine).value());

  // Off removes it; off again with the file gone says nothing.
  toggle->set_active(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(message_dialogs().empty());
  cv::build_settings_window(state);
  toggle = row_switch(row_titled(window, "Start Corrivan when you sign in"));
  toggle->set_active(true);
  fs::remove(entry);
  toggle->set_active(false);
  EXPECT_TRUE(message_dialogs().empty());
  EXPECT_FALSE(toggle->get_active());

  // A folder that can't be made: the dialog with the system's text, the switch stays off.
  const fs::path blocker = settings_harness().root().path / "sign-in" / "a-file";
  std::ofstream(blocker) << "";
  ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
  toggle->set_active(true);
  GtkWidget* dialog = wait_message_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog_text(dialog, "text"), "Corrivan couldn't change that");
  EXPECT_EQ(dialog_text(dialog, "secondary-text"), "Not a directory (os error 20)");
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog))), GTK_WIDGET(cv::app()->window->gobj()));
  EXPECT_FALSE(toggle->get_active());
  EXPECT_FALSE(toggle->get_state());
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));

  // Without a home at all.
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  toggle->set_active(true);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", settings_harness().root().config_home().c_str(), 1);
  dialog = wait_message_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog_text(dialog, "secondary-text"), "No home folder.");
  EXPECT_FALSE(toggle->get_active());
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));
}

TEST_F(SettingsWindow, AboutOpensOverTheSettingsWindowAndChangesNothing) {
  cv::SettingsStatePtr state = open_settings();
  ASSERT_TRUE(state);
  Gtk::Window& window = *state->window;
  Gtk::Widget* first_page = state->pages.front();
  click(find_button(*row_titled(window, "Corrivan"), "About Corrivan"));
  GtkWidget* about = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (GtkWidget* w : visible_toplevels(GTK_TYPE_WINDOW))
      if (std::string(gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "") ==
          "About Corrivan")
        about = w;
    return about != nullptr;
  }));
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(about))), GTK_WIDGET(window.gobj()));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(about)));
  gtk_window_close(GTK_WINDOW(about));
  ASSERT_TRUE(pump_until([&] {
    for (GtkWidget* w : visible_toplevels(GTK_TYPE_WINDOW))
      if (w == about) return false;
    return true;
  }));
  EXPECT_EQ(state->pages.front(), first_page);
  EXPECT_EQ(visible_page(state), "general");
}

}  // namespace
}  // namespace cvtest
