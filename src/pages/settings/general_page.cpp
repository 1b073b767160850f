/*
 * Builds the settings page from the settings and host facts held in the shared state, group by
 * group, and wires each control to a handler that writes one member back through save_setting. The
 * rows are a snapshot: the image folder handlers carry the list as it was when the page was built,
 * so changes to that list are saved with a reload, which brings fresh rows and fresh handlers. The
 * theme and window-closing controls already show their new value and are saved without one. The
 * autostart switch saves no setting and goes through on_autostart_toggled instead.
 */
#include "pages/settings/general_page.hpp"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/button.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include "pages/settings/autostart_entry.hpp"
#include "pages/settings/general_texts.hpp"
#include "pages/settings/settings_rows.hpp"
#include "pages/settings/settings_values.hpp"
#include "ui/about_window.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/handlers.hpp"
#include "ui/rows.hpp"
#include "ui/theme.hpp"

namespace cv {

namespace {

Gtk::Widget* titled_group(const std::string& title) { return preferences_group(title, ""); }

void show_data_dir_in_files(const std::string& folder) {
  // An engine that named no folder leaves nothing to open.
  if (!folder.empty()) open_in_default_app(folder);
}

// Over the settings window, not the main window, so it stays above it.
void open_about_window(Gtk::Window& settings_window) { show_about_window(settings_window); }

// The row's position indexes theme_choices(), the same list the row was built from, so position 2
// gives "dark". The bounds check keeps a position past the end, such as GTK's "nothing selected",
// from reading outside the list. The theme is applied first, so the look changes without waiting
// for the save.
void on_theme_selected(Gtk::ListBoxRow& row, const SettingsStatePtr& state) {
  const unsigned position = adw::combo_row_selected(row);
  const ComboOptions& choices = theme_choices();
  const std::string value = position < choices.size() ? choices[position].first : std::string();
  apply_theme(state->context.automation, value);
  save_setting(state, {{"theme", value}}, false);
}

// `folders` is the list the page showed when the button was built; the chosen folder is added to
// that list, not to one read again later.
void choose_settings_image_folder(const SettingsStatePtr& state, const std::vector<std::string>& folders) {
  if (!state->window) return;
  // No widget owns a native chooser, so without a reference kept somewhere it would be gone when
  // this function returns.
  auto chooser = Gtk::FileChooserNative::create("Choose a folder of images", *state->window,
                                                Gtk::FileChooser::Action::SELECT_FOLDER, "Choose", "Cancel");
  chooser->set_modal(true);
  // The handler holds the chooser until its first response, then lets it go.
  auto connection = std::make_shared<sigc::connection>();
  *connection = chooser->signal_response().connect([chooser, connection, state, folders](int response) {
    // Any other response, such as Cancel, skips the save but still goes through the clean-up
    // below.
    if (response == GTK_RESPONSE_ACCEPT) on_image_folder_chosen(state, folders, chooser_file_path(chooser->get_file()));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
    // Last, because the chooser is captured by the handler this disconnects. The connection sits
    // behind a shared pointer since the handler has to be made before the connection it ends
    // exists.
    connection->disconnect();
  });
  chooser->show();
}

void add_general_group(Gtk::Widget& page, const SettingsStatePtr& state) {
  const SettingsWindowState& s = *state;
  Gtk::Widget* group = titled_group("General");

  const std::string folder = library_folder(s.settings, s.host);
  Gtk::ListBoxRow* library = action_row("Library", library_subtitle(folder));
  suffix_button(*library, "Show in Files", [folder] { show_data_dir_in_files(folder); });
  adw::group_add(*group, *library);

  Gtk::ListBoxRow* appearance = combo_row("Appearance", "", theme_choices(), current_theme(s.settings));
  // Connected after combo_row has been given the current theme, so building the page saves
  // nothing.
  adw::connect_combo_selected(*appearance, [appearance, state] { on_theme_selected(*appearance, state); });
  adw::group_add(*group, *appearance);

  auto close = switch_row("Keep Corrivan running when the window closes",
                          "Open it again from your apps. Virtual machines keep running either way.",
                          close_to_tray_on(s.settings));
  // The false passed to connect runs this before GTK's own handler, and returning false lets that
  // handler go on and move the switch to its new state.
  close.control->signal_state_set().connect(
      [state](bool on) {
        save_setting(state, {{"close_to_tray", on}}, false);
        return false;
      },
      false);
  adw::group_add(*group, *close.row);

  // Under Flatpak the sign-in row is left out altogether. Elsewhere its position comes from
  // autostart_entry_is_on(), not from the settings object.
  if (!is_flatpak(s.host)) {
    auto sign_in = switch_row(
        "Start Corrivan when you sign in",
        "In the background, without opening its window, so virtual machines set to start with Corrivan start too.",
        autostart_entry_is_on());
    Gtk::Switch* toggle = sign_in.control;
    toggle->signal_state_set().connect(
        [toggle, shell = s.context.page.shell](bool on) {
          // The result goes straight back to GTK: false lets the switch take the new state, true
          // leaves that to on_autostart_toggled. The window is looked up at the moment of the
          // toggle.
          return on_autostart_toggled(*toggle, on, shell_window(shell));
        },
        false);
    adw::group_add(*group, *sign_in.row);
  }
  adw::preferences_page_add(page, *group);
}

void add_folders_group(Gtk::Widget& page, const SettingsStatePtr& state) {
  Gtk::Widget* group = titled_group("Image folders");
  const std::vector<std::string> folders = image_folder_list(state->settings);
  for (const std::string& folder : folders) {
    Gtk::ListBoxRow* row = action_row(folder, "");
    // Each Remove button carries the whole list to save. With folders a, b and c, the button on b
    // saves a and c. A folder listed twice loses both entries, because the comparison is by text.
    std::vector<std::string> others = folders_without(folders, folder);
    Gtk::Button* remove = suffix_button(*row, "Remove", [state, others] {
      save_setting(state, {{"image_folders", others}}, true);
    });
    set_accessible_label(*remove, "Remove " + folder);
    adw::group_add(*group, *row);
  }
  // This row is there for an empty list too, where its title and subtitle also explain what image
  // folders are for.
  Gtk::ListBoxRow* add =
      folders.empty()
          ? action_row("None yet",
                       "Corrivan finds ISOs, cloud images, disks and firmware in them, and uses the files where they are.")
          : action_row("Add a folder", "Files are used where they are.");
  suffix_button(*add, "Add folder\u2026", [state, folders] { choose_settings_image_folder(state, folders); });
  adw::group_add(*group, *add);
  adw::preferences_page_add(page, *group);
}

void add_about_group(Gtk::Widget& page, const SettingsStatePtr& state) {
  Gtk::Widget* group = titled_group("About");
  Gtk::ListBoxRow* row = action_row("Corrivan", version_line(state->host, operating_system_name(os_release_files())));
  Gtk::Window* window = state->window;
  // The page exists only inside its window, so the window outlives every click.
  suffix_button(*row, "About Corrivan", [window] { open_about_window(*window); });
  adw::group_add(*group, *row);
  adw::preferences_page_add(page, *group);
}

}  // namespace

void on_image_folder_chosen(const SettingsStatePtr& state, const std::vector<std::string>& folders,
                            const Result<std::string, std::string>& chosen) {
  if (!chosen.ok()) {
    // No local path (an error without text) changes nothing silently.
    if (!chosen.error().empty()) show_error_dialog(state->window, chosen.error(), "");
    return;
  }
  // None means the folder is listed already, so there is nothing to save and no message is shown.
  std::optional<std::vector<std::string>> longer = folders_with(folders, chosen.value());
  if (!longer) return;
  save_setting(state, {{"image_folders", *longer}}, true);
}

Gtk::Widget* build_general_settings_page(const SettingsStatePtr& state) {
  Gtk::Widget* page = adw::preferences_page_new("General", "emblem-system-symbolic");
  adw::preferences_page_set_name(*page, "general");
  // Groups appear in the order they are added, so a notice has to go in before the others to stand
  // at the top. settings_notice_group may give null, and then the page begins with the General
  // group.
  if (state->remembered_page != "qemu")
    if (Gtk::Widget* notice = settings_notice_group(*state)) adw::preferences_page_add(*page, *notice);
  add_general_group(*page, state);
  add_folders_group(*page, state);
  add_about_group(*page, state);
  return page;
}

}  // namespace cv
