#pragma once
// The settings window's GUI tests: the application against the real engine, with
// fake system tools first on the engine's PATH (pkexec and apt-get for the QEMU
// install, firewall-cmd, avahi-publish), and helpers that open the window the way
// the menu does and find its rows by title.

#include <adwaita.h>

#include <fstream>

#include "format/markup.hpp"
#include "pages/app_harness.hpp"
#include "pages/settings/settings_window.hpp"

namespace cvtest {

inline fs::path fakes_bin(const EngineRoot& root) { return root.path / "fakes"; }
inline fs::path fakes_state(const EngineRoot& root) { return root.path / "fake-state"; }

// pkexec reads its mode from fake-state/mode ("ok" when none, "fail", "dismissed")
// and counts its runs in fake-state/runs; firewall-cmd is running while
// fake-state/fw-running exists and lets the port in once fake-state/fw-open does.
inline void write_fake_tools(const EngineRoot& root) {
  const fs::path bin = fakes_bin(root), s = fakes_state(root);
  fs::create_directories(s);
  write_script(bin / "apt-get", "exit 0\n");
  write_script(bin / "pkexec",
               "PATH=/usr/bin:/bin\n"
               "S=" + s.string() + "\n"
               "echo run >> $S/runs\n"
               "case $(cat $S/mode 2>/dev/null) in\n"
               "dismissed) exit 126;;\n"
               "fail) echo 'Reading package lists...'; echo 'E: Unable to locate package swtpm'; exit 100;;\n"
               "esac\n"
               "echo 'Reading package lists...'\n"
               "echo 'dlstatus:1:50:Retrieving file 1 of 2'\n"
               "sleep 1\n"
               "echo 'pmstatus:qemu-system-x86:80:Setting up qemu-system-x86 (1:7.2+dfsg-7)'\n"
               "sleep 1\n"
               "exit 0\n");
  write_script(bin / "firewall-cmd",
               "S=" + s.string() + "\n"
               "case \"$1\" in\n"
               "--state) [ -e $S/fw-running ] && { echo running; exit 0; }; echo 'not running'; exit 252;;\n"
               "--query-port=*) [ -e $S/fw-open ] && { echo yes; exit 0; }; echo no; exit 1;;\n"
               "esac\n"
               "echo \"$@\" >> $S/fw-calls\n"
               "[ \"$1\" = --reload ] && touch $S/fw-open\n"
               "echo success\n");
  write_script(bin / "avahi-publish", "echo \"Established under name '$3'\"\nexec sleep 300\n");
}

inline AppHarness& settings_harness() {
  return AppHarness::get(&write_fake_tools, [](const EngineRoot& root) {
    return EngineOptions{.env = {{"PATH", fakes_bin(root).string() + ":" + std::getenv("PATH")},
                                 {"CORRIVAN_UFW_CONF", (root.path / "no-ufw.conf").string()}}};
  });
}

inline void set_fake_mode(const std::string& mode) {
  std::ofstream(fakes_state(settings_harness().root()) / "mode") << mode;
}

inline int fake_pkexec_runs() {
  std::ifstream in(fakes_state(settings_harness().root()) / "runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Waits until the window shows its three pages built after `since` (a page of an
// earlier build, or null for any build).
inline bool wait_built(const cv::SettingsStatePtr& state, Gtk::Widget* since = nullptr,
                       std::chrono::milliseconds deadline = 30s) {
  return pump_until([&] { return state->pages.size() == 3 && state->pages.front() != since; }, deadline);
}

// Opens the window through the application's "settings" action (the menu's entry
// and Ctrl+comma) and waits for its first build.
inline cv::SettingsStatePtr open_settings() {
  cv::app()->application->activate_action("settings");
  cv::SettingsStatePtr state = cv::current_settings_window();
  if (!state) return nullptr;
  wait_built(state);
  return state;
}

inline void close_settings() {
  cv::SettingsStatePtr state = cv::current_settings_window();
  if (!state || !state->window) return;
  state->window->close();
  pump_until([] { return !cv::current_settings_window(); });
}

inline std::string visible_page(const cv::SettingsStatePtr& state) {
  return cv::adw::preferences_window_visible_page_name(*state->window);
}

inline void show_page(const cv::SettingsStatePtr& state, const std::string& name) {
  cv::adw::preferences_window_set_visible_page_name(*state->window, name);
  pump_until([&] { return visible_page(state) == name; });
}

inline bool is_preferences_row(Gtk::Widget& w) {
  return g_type_is_a(G_OBJECT_TYPE(w.gobj()), ADW_TYPE_PREFERENCES_ROW);
}

// The mapped preferences rows under `root` whose title reads `title`.
inline std::vector<Gtk::ListBoxRow*> rows_titled(const Scope& root, const std::string& title) {
  std::vector<Gtk::ListBoxRow*> out;
  for (Gtk::Widget* w : find_all(root, [&](Gtk::Widget& w) {
         return is_preferences_row(w) && w.get_mapped() &&
                cv::adw::row_title(*static_cast<Gtk::ListBoxRow*>(&w)) == cv::escape_markup(title);
       }))
    out.push_back(static_cast<Gtk::ListBoxRow*>(w));
  return out;
}

inline Found<Gtk::ListBoxRow> row_titled(const Scope& root, const std::string& title) {
  auto rows = rows_titled(root, title);
  return {rows.empty() ? nullptr : rows.front(), root.describe("row \"" + title + "\"")};
}

// The row's subtitle as plain text (rows keep it as markup).
inline std::string row_subtitle_text(Gtk::ListBoxRow& row) {
  if (!ADW_IS_ACTION_ROW(row.gobj())) return {};
  gchar* text = nullptr;
  pango_parse_markup(cv::adw::row_subtitle(row).c_str(), -1, 0, nullptr, &text, nullptr, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

template <typename W>
Found<W> find_in(const Scope& root) {
  return {dynamic_cast<W*>(find_first(root, [](Gtk::Widget& w) { return dynamic_cast<W*>(&w) != nullptr; })),
          root.describe(widget_kind<W>())};
}

// Light and dark screenshots of a window, named "{name}-light" and "{name}-dark".
inline void screenshot_both(Gtk::Window& window, const std::string& name) {
  // A picture mid-transition (the header's switcher crossfading) shows neither state.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  for (bool dark : {false, true}) {
    ASSERT_TRUE(show_color_scheme(dark));
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, name + (dark ? "-dark" : "-light")).empty());
  }
  show_color_scheme(false);
}

inline nlohmann::json engine_settings() { return settings_harness().engine().get("api/settings").json(); }

// Top-level windows of a type that are visible now.
inline std::vector<GtkWidget*> visible_toplevels(GType type) {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (g_type_is_a(G_OBJECT_TYPE(l->data), type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(GTK_WIDGET(l->data));
  g_list_free(tops);
  return out;
}

// The file a file chooser dialog would hand over now.
inline std::string chosen_path(GtkWidget* chooser) {
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
  if (!file) return {};
  char* path = g_file_get_path(file);
  std::string out = path ? path : "";
  g_free(path);
  g_object_unref(file);
  return out;
}

}  // namespace cvtest
