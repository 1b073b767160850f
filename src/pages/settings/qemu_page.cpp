/*
 * Builds the QEMU page from the host facts, settings and activity held in the shared state.
 * Widgets are not updated in place: set_qemu_activity stores the new activity and rebuilds the
 * window, and the next page is laid out from that. A present activity means busy, which adds a
 * spinner row, disables the header buttons and holds back the warning and the install row. Under
 * Flatpak the default choice, the install row and the header buttons are all left out. Click
 * handlers pass the state on to the operations, whose results return through another rebuild.
 */
#include "pages/settings/qemu_page.hpp"

#include <gtkmm/listboxrow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinner.h>

#include "pages/settings/qemu_install.hpp"
#include "pages/settings/qemu_operations.hpp"
#include "pages/settings/qemu_texts.hpp"
#include "pages/settings/settings_rows.hpp"
#include "pages/settings/settings_values.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/notice.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

void on_default_install_selected(Gtk::ListBoxRow& row, const ComboOptions& choices, const SettingsStatePtr& state) {
  const unsigned position = adw::combo_row_selected(row);
  // With two choices, position 1 saves the second id. A position past the end, which is what GTK
  // reports for no selection, saves an empty string instead of reading outside the list.
  const std::string value = position < choices.size() ? choices[position].first : std::string();
  save_setting(state, {{"default_install", value}}, false);
}

Gtk::ListBoxRow* activity_row(const QemuActivity& activity) {
  Gtk::ListBoxRow* row = action_row(activity.text, "");
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_halign(Gtk::Align::START);
  spinner->set_valign(Gtk::Align::CENTER);
  spinner->start();
  adw::row_add_prefix(*row, *spinner);
  // Tests for presence, not value: progress 0.0 still gets an empty bar, while absent progress
  // leaves just the spinner.
  if (activity.progress) {
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    bar->set_valign(Gtk::Align::CENTER);
    bar->set_size_request(120, -1);
    bar->set_fraction(activity_fraction(*activity.progress));
    adw::row_add_suffix(*row, *bar);
  }
  return row;
}

Gtk::Widget* header_buttons(const SettingsStatePtr& state, bool busy) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->set_valign(Gtk::Align::CENTER);
  // By value: the click rebuilds the window, destroying this button's page.
  Gtk::Button* again = labelled_button("Look again", [state] { look_for_qemu(state); });
  again->add_css_class("flat");
  Gtk::Button* add = labelled_button("Add QEMU\u2026", [state] { choose_qemu_program(state); });
  add->add_css_class("flat");
  add->set_tooltip_text("Choose a qemu-system program, for example from a QEMU you built yourself");
  for (Gtk::Button* b : {again, add}) {
    // Both buttons stay visible while busy but can't start a second operation.
    b->set_sensitive(!busy);
    box->append(*b);
  }
  return box;
}

}  // namespace

void set_qemu_activity(const SettingsStatePtr& state, std::optional<QemuActivity> activity) {
  state->qemu_activity = std::move(activity);
  state->remembered_page = "qemu";
  // The rebuild remembers the visible page, so that page must be this one.
  if (state->window && !adw::preferences_window_visible_page_name(*state->window).empty())
    adw::preferences_window_set_visible_page_name(*state->window, "qemu");
  // Comes last because the rebuild reads the activity and page name stored above.
  build_settings_window(state);
}

Gtk::Widget* build_qemu_settings_page(const SettingsStatePtr& state) {
  const SettingsWindowState& s = *state;
  const bool flatpak = is_flatpak(s.host);
  const std::vector<QemuInstall> working = working_qemu_installs(s.host);
  const bool busy = s.qemu_activity.has_value();

  Gtk::Widget* page = adw::preferences_page_new("QEMU", "applications-engineering-symbolic");
  adw::preferences_page_set_name(*page, "qemu");
  // The notice is placed here only when this is the remembered page, so one raised elsewhere
  // doesn't appear on it.
  if (s.remembered_page == "qemu")
    if (Gtk::Widget* notice = settings_notice_group(s)) adw::preferences_page_add(*page, *notice);

  // The pointer refers into working, which outlives the call; null stands for no working build.
  Gtk::Widget* group =
      preferences_group("QEMU", qemu_group_description(flatpak, working.empty() ? nullptr : &working.front()));
  // While busy the answer is still open, so the warning waits until the activity ends.
  if (!busy && working.empty()) {
    Gtk::Widget* warning = adw::preferences_group_new();
    adw::group_add(*warning,
                   *notice_widget(NoticeKind::Warning, "No working QEMU was found", no_qemu_warning_body(flatpak)));
    adw::preferences_page_add(*page, *warning);
  }
  if (busy) adw::group_add(*group, *activity_row(*s.qemu_activity));

  if (!working.empty() && !flatpak) {
    // Shared with the handler, which runs after this function has returned and must index the same
    // list the row was built from.
    auto choices = std::make_shared<const ComboOptions>(default_install_choices(working));
    Gtk::ListBoxRow* row =
        combo_row("QEMU for new virtual machines", "", *choices, default_install_current(s.settings, s.host, *choices));
    adw::connect_combo_selected(*row, [row, choices, state] { on_default_install_selected(*row, *choices, state); });
    adw::group_add(*group, *row);
  }

  // Failing builds get a row too, where the subtitle carries their error.
  for (const QemuInstall& build : all_qemu_installs(s.host)) {
    Gtk::ListBoxRow* row = action_row(qemu_install_title(build), qemu_install_subtitle(build));
    if (build.removable) {
      // The id is copied because build lives only for this loop.
      Gtk::Button* remove = suffix_button(*row, "Remove", [id = build.id, state] { remove_qemu_install(id, state); });
      // Names the build, since several buttons may all read just "Remove".
      set_accessible_label(*remove, "Remove " + build.label);
    }
    adw::group_add(*group, *row);
  }

  if (!flatpak) {
    // Offered only when idle with no working build; one working build is enough to hide it.
    if (working.empty() && !busy) {
      Gtk::ListBoxRow* row =
          action_row("Install QEMU", "With this computer's package manager. It asks for your password first.");
      Gtk::Button* install = suffix_button(*row, "Install QEMU\u2026", [state] { on_install_qemu_clicked(state); });
      install->add_css_class("suggested-action");
      adw::group_add(*group, *row);
    }
    adw::group_set_header_suffix(*group, header_buttons(state, busy));
  }
  adw::preferences_page_add(*page, *group);
  return page;
}

}  // namespace cv
