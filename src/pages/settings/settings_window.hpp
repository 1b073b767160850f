#pragma once
// The settings window: one AdwPreferencesWindow with the pages General, QEMU and
// Network, built from three values it loads from the engine (the settings object,
// the host facts, the firewall state) and rebuilt whole after loads and changes.
// Every control saves its change at once through save_setting.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/client/worker_calls.hpp"
#include "pages/settings/settings_notice.hpp"
#include "shell/page_context.hpp"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace cv {

// What the window's opener hands it.
struct SettingsContext {
  // The model whose engine it talks to and whose copy of the settings it keeps up
  // to date; the shell's window is the parent of the window and of its messages.
  PageContext page;
  // Reloads the host facts and the machine list, after QEMU builds changed.
  std::function<void()> refresh_engine;
  // A scripted run: a chosen theme is saved but not applied.
  bool automation = false;
};

// One open settings window, shared by its handlers and by the requests in flight.
// Tasks hold this record, never a widget of a page a rebuild may have destroyed.
struct SettingsWindowState {
  SettingsContext context;
  // The AdwPreferencesWindow; null once it has closed, after which replies still
  // update the values here (and the application's copy of the settings) but no
  // widget is touched.
  Gtk::Window* window = nullptr;
  std::vector<Gtk::Widget*> pages;  // the pages now in the window, in order
  nlohmann::json settings;          // the settings object, with saved members merged in
  nlohmann::json host;              // the reply of "api/host"
  nlohmann::json firewall;          // the firewall state; null when not asked for or failed
  std::optional<SettingsNotice> notice;
  std::string remembered_page = "general";
  std::optional<QemuActivity> qemu_activity;
};
using SettingsStatePtr = std::shared_ptr<SettingsWindowState>;

// Presents the open window, or builds one (placeholder page, then a load).
SettingsStatePtr open_settings_window(SettingsContext context);
// The open window's state, or null.
SettingsStatePtr current_settings_window();

// Loads the three values again and rebuilds; returns at once. Nothing is sent
// while no engine is connected or once the window has closed.
void reload_settings(SettingsStatePtr state);
// The follow-up of a load (success: store and rebuild; failure: the failure page).
void apply_settings_load(const SettingsStatePtr& state, Result<SettingsBundle> loaded);

// Rebuilds every page from the state, keeping the visible page.
void build_settings_window(const SettingsStatePtr& state);
// Remembers the visible page's name (when it has one) and removes every page.
void reset_settings_pages(SettingsWindowState& state);
// A group holding the pending notice, or null when there is none.
Gtk::Widget* settings_notice_group(const SettingsWindowState& state);

// Saves a partial settings object; returns at once. With `reload` (or when the
// engine asks for a restart) the window loads again afterwards.
void save_setting(SettingsStatePtr state, nlohmann::json partial, bool reload);
// The follow-up of a save; `sent` is the partial object without "lan".
void on_setting_saved(const SettingsStatePtr& state, const nlohmann::json& sent, bool reload,
                      const Result<nlohmann::json>& reply);

// Sets the pending notice (none clears it) and loads the window again.
void set_notice_and_reload(SettingsStatePtr state, std::optional<SettingsNotice> notice);

}  // namespace cv
