/*
 * Opens the settings window, fills it from the engine and saves changes back. Opening shows a
 * placeholder and starts a load on a worker; its follow-up stores the values in the shared state
 * and rebuilds the pages, or shows the error. An accepted save is merged into that same state, and
 * the window loads again only when the caller or a needed restart calls for it. Requests in flight
 * hold the state by shared pointer, so a reply may arrive after the window closed; the follow-ups
 * therefore check the window pointer before they touch widgets.
 */
#include "pages/settings/settings_window.hpp"

#include <gtkmm/listboxrow.h>
#include <gtkmm/box.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "engine/client/run_on_worker.hpp"
#include "format/markup.hpp"
#include "pages/settings/general_page.hpp"
#include "pages/settings/network_page.hpp"
#include "pages/settings/qemu_page.hpp"
#include "pages/settings/settings_values.hpp"
#include "ui/adw.hpp"
#include "ui/notice.hpp"

namespace cv {

namespace {

// The one open window of the main thread; emptied when it closes.
thread_local SettingsStatePtr g_open_window;

// Can run twice for one window, on the close request and again on destroy, so repeating it must do
// no harm. The global is reset only while it still holds this state: a late destroy must not
// forget a newer window.
void forget_window(const SettingsStatePtr& state) {
  state->window = nullptr;
  state->pages.clear();
  if (g_open_window == state) g_open_window.reset();
}

// The window and the list change together: reset_settings_pages removes just the pages listed, so
// one added without the list would survive a rebuild.
void add_page(SettingsWindowState& state, Gtk::Widget* page) {
  adw::preferences_window_add(*state.window, *page);
  state.pages.push_back(page);
}

// A page titled "General" without a name: the placeholder and the failure page.
Gtk::Widget* unnamed_general_page(Gtk::Widget& content) {
  Gtk::Widget* page = adw::preferences_page_new("General", "");
  adw::preferences_page_add(*page, content);
  return page;
}

// Hands the model a separate const copy. Later merges change state.settings in place, and the
// model sees them only after the next call.
void store_settings_copy(const SettingsWindowState& state) {
  state.context.page.model->set_settings(std::make_shared<const nlohmann::json>(state.settings));
}

}  // namespace

SettingsStatePtr current_settings_window() { return g_open_window; }

SettingsStatePtr open_settings_window(SettingsContext context) {
  // A second call only raises the window already open; the context passed with it is dropped.
  if (g_open_window && g_open_window->window) {
    g_open_window->window->present();
    return g_open_window;
  }
  Gtk::Window* window = adw::preferences_window_new();
  if (Gtk::Window* main = shell_window(context.page.shell)) window->set_transient_for(*main);
  window->set_modal(true);
  adw::preferences_window_set_search_enabled(*window, false);
  window->set_title("Settings");
  window->set_default_size(680, 720);

  auto state = std::make_shared<SettingsWindowState>();
  state->context = std::move(context);
  state->window = window;
  g_open_window = state;
  // The final false connects this ahead of the default handler, and returning false lets the close
  // go on. The window pointer is null from here on, so a late reply touches no widget.
  window->signal_close_request().connect(
      [state] {
        forget_window(state);
        return false;
      },
      false);
  // Windows the application destroys at quit never ask to close.
  window->signal_destroy().connect([state] { forget_window(state); });

  Gtk::Widget* group = adw::preferences_group_new();
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_halign(Gtk::Align::START);
  spinner->set_margin_top(12);
  spinner->start();
  adw::group_add(*group, *spinner);
  // The placeholder is listed like any other page, so the first rebuild or failure page takes it
  // out.
  add_page(*state, unnamed_general_page(*group));

  reload_settings(state);
  window->present();
  return state;
}

void reload_settings(SettingsStatePtr state) {
  if (!state->window) return;
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  // The follow-up owns a reference to the state, which keeps the record alive until the reply is
  // handled even if the window closes meanwhile.
  run_on_worker([client = std::move(*client)] { return fetch_settings_bundle(client); },
                [state = std::move(state)](Result<SettingsBundle> loaded) {
                  apply_settings_load(state, std::move(loaded));
                });
}

void apply_settings_load(const SettingsStatePtr& state, Result<SettingsBundle> loaded) {
  // A failed load changes only the pages: settings, host and firewall keep the values of the last
  // good load.
  if (!loaded.ok()) {
    if (!state->window) return;
    reset_settings_pages(*state);
    Gtk::Widget* group = adw::preferences_group_new();
    // The description is parsed as markup, so a message with an ampersand or an angle bracket must
    // be escaped to show as written.
    if (!loaded.error().message.empty()) adw::group_set_description(*group, escape_markup(loaded.error().message));
    add_page(*state, unnamed_general_page(*group));
    return;
  }
  SettingsBundle& bundle = loaded.value();
  state->settings = std::move(bundle.settings);
  store_settings_copy(*state);
  state->host = std::move(bundle.host);
  state->firewall = std::move(bundle.firewall);
  build_settings_window(state);
}

void reset_settings_pages(SettingsWindowState& state) {
  if (!state.window) return;
  const std::string visible = adw::preferences_window_visible_page_name(*state.window);
  // The placeholder and the failure page have no name, so they leave the remembered one alone: if
  // Network was showing when a load failed, the next good load opens Network again.
  if (!visible.empty()) state.remembered_page = visible;
  // Focus inside a page about to go would leave the window pointing at a widget
  // that no longer exists; the window picks a new one on the next key press.
  if (Gtk::Widget* focus = state.window->get_focus())
    for (Gtk::Widget* page : state.pages)
      if (focus == page || focus->is_ancestor(*page)) {
        state.window->unset_focus();
        break;
      }
  for (Gtk::Widget* page : state.pages) adw::preferences_window_remove(*state.window, *page);
  // Removal may destroy the pages, so their pointers must not stay in the list.
  state.pages.clear();
}

void build_settings_window(const SettingsStatePtr& state) {
  if (!state->window) return;
  reset_settings_pages(*state);
  Gtk::Widget* general = build_general_settings_page(state);
  Gtk::Widget* qemu = build_qemu_settings_page(state);
  Gtk::Widget* network = build_network_page(state);
  for (Gtk::Widget* page : {general, qemu, network}) add_page(*state, page);
  // The name can be found only once the pages are in the window. On the first build it is
  // "general", the initial value of remembered_page.
  adw::preferences_window_set_visible_page_name(*state->window, state->remembered_page);
}

// The notice is read and not cleared here, so a later call builds the group again even after the
// close button hid this one.
Gtk::Widget* settings_notice_group(const SettingsWindowState& state) {
  if (!state.notice) return nullptr;
  Gtk::Widget* group = adw::preferences_group_new();
  // The close button lives inside the group, so the group outlives every click.
  auto close = std::make_shared<std::function<void()>>([group] { group->set_visible(false); });
  adw::group_add(*group, *notice_widget(state.notice->kind, state.notice->heading, state.notice->body,
                                        std::nullopt, close));
  return group;
}

void save_setting(SettingsStatePtr state, nlohmann::json partial, bool reload) {
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  // The follow-up keeps only what it merges: a typed password travels in the body alone.
  nlohmann::json sent = partial;
  // Only the copy loses "lan"; the body still carries it to the engine. A partial holding "lan"
  // alone leaves an empty object here, which the later merge ignores.
  if (sent.is_object()) sent.erase("lan");
  run_on_worker([client = std::move(*client), body = std::move(partial)] { return put_settings(client, body); },
                [state = std::move(state), sent = std::move(sent), reload](Result<nlohmann::json> reply) {
                  on_setting_saved(state, sent, reload, reply);
                });
}

void on_setting_saved(const SettingsStatePtr& state, const nlohmann::json& sent, bool reload,
                      const Result<nlohmann::json>& reply) {
  // Nothing is merged after a refusal. The reload rebuilds the pages from the engine's values, so
  // a control does not go on showing the change that was refused.
  if (!reply.ok()) {
    set_notice_and_reload(state, SettingsNotice{"That change wasn't saved", NoticeKind::Error, reply.error().message});
    return;
  }
  const bool restart = restart_required(reply.value());
  // The notice has to be set before the reload below, as the rebuilt pages are what can show it; a
  // restart therefore loads again even when `reload` is false.
  if (restart)
    state->notice = SettingsNotice{"Saved", NoticeKind::Info,
                                   "Network access changes take effect the next time Corrivan starts."};
  // Done even when a reload follows: the model gets the saved members at once and keeps them if
  // that load fails or is not sent.
  merge_saved_setting(state->settings, sent);
  store_settings_copy(*state);
  if (reload || restart) reload_settings(state);
}

void set_notice_and_reload(SettingsStatePtr state, std::optional<SettingsNotice> notice) {
  state->notice = std::move(notice);
  reload_settings(std::move(state));
}

}  // namespace cv
