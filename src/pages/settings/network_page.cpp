/*
 * Builds the settings page for access from other devices and runs the password dialog it opens.
 * The page is drawn from one LanView read at build time, and its handlers send only the members of
 * "lan" they change, asking for a reload so that the page is drawn again from what the engine
 * holds. Turning access on without a password saves nothing by itself: the dialog sends the
 * password and the switch's new state together, or turns the switch back off when it closes
 * without one.
 */
#include "pages/settings/network_page.hpp"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include "engine/client/run_on_worker.hpp"
#include "pages/settings/network_texts.hpp"
#include "pages/settings/settings_rows.hpp"
#include "pages/settings/settings_values.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/form_dialog.hpp"
#include "ui/labels.hpp"
#include "ui/rows.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

// What the password dialog's handlers share. The typed text stays in the entries
// until "Set password" puts it into the one request body.
struct PasswordDialog {
  // The widget pointers are plain because the record is held by handlers on this window's own
  // widgets, and so is used only while they exist.
  Gtk::Window* window = nullptr;
  Gtk::PasswordEntry* first = nullptr;
  Gtk::PasswordEntry* second = nullptr;
  Gtk::Button* set_button = nullptr;
  Gtk::Label* mismatch = nullptr;
  // Tells the close handler that a password was sent, so that it leaves the switch on.
  bool submitted = false;
  Glib::RefPtr<Gtk::Switch> toggle;  // the switch that opened it, if one did
  SettingsStatePtr state;
};
using PasswordDialogPtr = std::shared_ptr<PasswordDialog>;

// Runs on a change in either entry, since each affects both results. "abcdefgh" with an empty
// second entry keeps the button off and shows no message; with "abcdefgx" the message appears;
// with "abcdefgh" the button comes on.
void password_entries_valid(const PasswordDialog& d) {
  const std::string first = d.first->get_text(), second = d.second->get_text();
  d.set_button->set_sensitive(password_can_be_set(first, second));
  d.mismatch->set_visible(password_mismatch_shown(first, second));
}

void on_password_set(PasswordDialog& d) {
  const std::string first = d.first->get_text(), second = d.second->get_text();
  // The rule is checked again here, so that what is sent doesn't depend on the button's state.
  if (!password_can_be_set(first, second)) return;
  nlohmann::json lan = {{"password", first}};
  // Only when a switch opened the dialog. Password and "enabled" then travel in one request, so
  // access is not requested without the password that goes with it.
  if (d.toggle) lan["enabled"] = true;
  // Must be set before close(), which runs the close handler: with it still false, that handler
  // would turn the switch off again and save access as disabled.
  d.submitted = true;
  save_setting(d.state, {{"lan", std::move(lan)}}, true);
  d.window->close();
}

// Runs however the dialog is closed: by Cancel, by Escape or after a password was sent.
bool on_password_dialog_closing(PasswordDialog& d) {
  // Turning the switch off saves {"enabled": false} through its own handler, once.
  // A switch a rebuild has replaced already shows what the engine holds.
  if (d.toggle && !d.submitted && d.toggle->get_root()) d.toggle->set_active(false);
  // Lets go of the held switch now, and not only when the last handler sharing the record is gone.
  d.toggle.reset();
  // False lets GTK go on and close the window.
  return false;
}

Gtk::PasswordEntry* password_entry(const std::string& accessible_name) {
  auto* entry = Gtk::make_managed<Gtk::PasswordEntry>();
  entry->set_valign(Gtk::Align::CENTER);
  entry->set_width_chars(24);  // room for the placeholder
  set_accessible_label(*entry, accessible_name);
  return entry;
}

Gtk::ListBoxRow* entry_row_of(const std::string& title, Gtk::Widget& entry) {
  Gtk::ListBoxRow* row = action_row(title, "");
  adw::row_add_suffix(*row, entry);
  return row;
}

// Turning off, or turning on with a password in place, is saved at once. Turning on without one
// opens the dialog, which takes over from there.
bool on_remote_access_toggled(Gtk::Switch& toggle, bool on, bool password_set, const SettingsStatePtr& state) {
  if (!on || password_set) {
    save_setting(state, {{"lan", {{"enabled", on}}}}, true);
  } else {
    open_password_dialog(state, &toggle);
  }
  // False lets the switch move in each case, so it already stands at on while the dialog is open.
  // If the dialog is given up, set_active(false) brings the switch back through this handler,
  // which then saves "enabled" as false.
  return false;
}

void copy_reach_url(const std::string& address, Gtk::Widget& anchor) { copy_to_clipboard(address, anchor); }

// The entry is compared with the name the page was loaded with, so pressing Enter on an unchanged
// name sends nothing.
void on_network_name_activated(Gtk::Entry& entry, const std::string& loaded_hostname, const SettingsStatePtr& state) {
  std::optional<std::string> name = network_name_change(std::string(entry.get_text()), loaded_hostname);
  if (!name) return;
  save_setting(state, {{"lan", {{"hostname", *name}}}}, true);
}

void on_allow_firewall_clicked(SettingsStatePtr state) {
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client)] { return allow_through_firewall_call(client); },
                [state = std::move(state)](Result<nlohmann::json> allowed) {
                  // The notice is stored before the reload, so it is in the state when the pages
                  // are built again. The reload follows success too, because the firewall row has
                  // to reflect the new rule.
                  if (!allowed.ok())
                    state->notice =
                        SettingsNotice{"The firewall wasn't changed", NoticeKind::Error, allowed.error().message};
                  reload_settings(state);
                });
}

}  // namespace

void open_password_dialog(SettingsStatePtr state, Gtk::Switch* toggle) {
  auto d = std::make_shared<PasswordDialog>();
  d->state = std::move(state);
  // The switch is held because a reload may replace the page, and the switch with it, while the
  // dialog is open. The close handler checks get_root() to see whether it is still in a window.
  if (toggle) d->toggle = hold_widget(toggle);

  Gtk::Window* window = adw::window_new();
  d->window = window;
  if (d->state->window) window->set_transient_for(*d->state->window);
  window->set_modal(true);
  window->set_title("Password for other devices");
  window->set_default_size(520, -1);

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* header = adw::header_bar_new();
  adw::header_bar_set_show_start_title_buttons(*header, false);
  adw::header_bar_set_show_end_title_buttons(*header, false);
  adw::header_bar_set_title_widget(*header, adw::window_title_new("Password for other devices", ""));
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  close_window_on_click(*cancel, *window);
  adw::header_bar_pack_start(*header, *cancel);
  d->set_button = Gtk::make_managed<Gtk::Button>("Set password");
  d->set_button->add_css_class("suggested-action");
  // Both entries start empty and no change signal has come yet, so the starting state is set by
  // hand, as it is for the mismatch label below.
  d->set_button->set_sensitive(false);
  adw::header_bar_pack_end(*header, *d->set_button);
  content->append(*header);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  // The window grows with its content up to 640 pixels, after which the body scrolls vertically.
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(640);
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  for (auto side : {&Gtk::Widget::set_margin_top, &Gtk::Widget::set_margin_bottom, &Gtk::Widget::set_margin_start,
                    &Gtk::Widget::set_margin_end})
    (body->*side)(18);
  Gtk::Widget* group = adw::preferences_group_new();
  d->first = password_entry("Password");
  d->first->set_show_peek_icon(true);
  d->first->property_placeholder_text() = "At least 8 characters";
  d->second = password_entry("Type it again");
  adw::group_add(*group, *entry_row_of("Password", *d->first));
  adw::group_add(*group, *entry_row_of("Type it again", *d->second));
  body->append(*group);
  d->mismatch = dim_label("The passwords don't match.");
  d->mismatch->add_css_class("caption");
  d->mismatch->add_css_class("error");
  d->mismatch->set_visible(false);
  body->append(*d->mismatch);
  scroll->set_child(*body);
  content->append(*scroll);
  adw::window_set_content(*window, content);
  // Enter in an entry reaches this button through text_fields_activate_default below. GTK doesn't
  // activate an insensitive default widget, so Enter does nothing until the password is
  // acceptable.
  window->set_default_widget(*d->set_button);

  // The handlers share the record; the window's widgets own them, so it goes with the window.
  for (Gtk::PasswordEntry* entry : {d->first, d->second})
    entry->signal_changed().connect([d] { password_entries_valid(*d); });
  d->set_button->signal_clicked().connect([d] { on_password_set(*d); });
  // The false runs this before GTK's own close handling, which takes the window apart.
  window->signal_close_request().connect([d] { return on_password_dialog_closing(*d); }, false);
  close_on_escape(*window);
  text_fields_activate_default(*body);
  window->set_focus(*d->first);
  window->present();
}

Gtk::Widget* build_network_page(const SettingsStatePtr& state) {
  const SettingsWindowState& s = *state;
  // Read once for the whole build. Handlers below copy what they need from it, since this local is
  // gone by the time they run.
  const LanView lan = read_lan(s.settings);
  Gtk::Widget* page = adw::preferences_page_new("Network", "network-wired-symbolic");
  adw::preferences_page_set_name(*page, "network");
  Gtk::Widget* group = preferences_group("Network access", "");

  auto remote = switch_row("Use Corrivan from other devices",
                           "Lets browsers on your network use Corrivan, over HTTPS and behind a password. Virtual "
                           "machine consoles go through Corrivan; QEMU never listens on the network.",
                           lan.enabled);
  Gtk::Switch* toggle = remote.control;
  toggle->signal_state_set().connect(
      [toggle, password_set = lan.password_set, state](bool on) {
        return on_remote_access_toggled(*toggle, on, password_set, state);
      },
      false);
  adw::group_add(*group, *remote.row);

  Gtk::ListBoxRow* password = action_row("Password", password_row_subtitle(lan.password_set));
  // Opened without a switch, so the dialog sends the password alone and closing it leaves remote
  // access as it was.
  suffix_button(*password, password_button_label(lan.password_set), [state] { open_password_dialog(state); });
  adw::group_add(*group, *password);

  // The addresses, name, certificate and firewall matter only while other devices can connect, so
  // the page leaves them out when access is off.
  if (lan.enabled) {
    for (const std::string& address : lan.urls) {
      Gtk::ListBoxRow* row = action_row("How to reach it", address);
      // Made without a handler first, because the handler needs the button itself as the anchor
      // for copying.
      Gtk::Button* copy = suffix_button(*row, "Copy", nullptr);
      copy->signal_clicked().connect([address, copy] { copy_reach_url(address, *copy); });
      set_accessible_label(*copy, "Copy " + address);
      adw::group_add(*group, *row);
    }

    auto name = entry_row("Name on the network", network_name_subtitle(lan.mdns_name), lan.hostname, "corrivan");
    set_accessible_label(*name.control, "Name on the network");
    Gtk::Entry* entry = name.control;
    // Saves on Enter only; text that is typed and then left is not sent.
    entry->signal_activate().connect(
        [entry, hostname = lan.hostname, state] { on_network_name_activated(*entry, hostname, state); });
    adw::group_add(*group, *name.row);

    if (lan.tls_fingerprint)
      adw::group_add(*group, *action_row("Certificate", certificate_subtitle(*lan.tls_fingerprint, lan.tls_self_signed)));

    // No row at all when firewall_row has nothing to say. When it has, the button is added only if
    // there is something to allow.
    if (std::optional<FirewallRow> firewall = firewall_row(s.firewall, is_flatpak(s.host))) {
      Gtk::ListBoxRow* row = action_row("Firewall", firewall->subtitle);
      if (firewall->offers_allow)
        suffix_button(*row, "Allow Corrivan", [state] { on_allow_firewall_clicked(state); })
            ->add_css_class("suggested-action");
      adw::group_add(*group, *row);
    }
  }
  adw::preferences_page_add(*page, *group);
  return page;
}

}  // namespace cv
