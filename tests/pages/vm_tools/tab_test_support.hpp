#pragma once
// What the machine-tab tests look for in the window, and how they drive it.

#include <gtkmm.h>

#include "pages/app_harness.hpp"
#include "shell/launchers.hpp"
#include "shell/machine_lookup.hpp"

namespace cvtest {

inline constexpr const char* kRunner = "runner";  // runs, writes to its serial port, forwards ports
inline constexpr const char* kDisky = "disky";    // stopped, with a qcow2 disk
inline constexpr const char* kChatty = "chatty";  // writes many coloured lines to its serial port

// What Chatty's guest writes (terminal sequences and all), and the lines it reads as.
std::string chatty_serial_output();
std::vector<std::string> chatty_serial_lines();

// The program's one application and engine, with both machines (tab_harness.cpp).
AppHarness& harness();

// Why the harness is not ready, for failure messages.
inline std::string harness_report() {
  if (!cv::has_app()) return "no application state";
  auto state = cv::app();
  std::string report = "engine client: " + std::string(cv::engine_client(*state) ? "yes" : "no") +
                       ", list loaded: " + (state->model->machines_loaded() ? "yes" : "no");
  if (auto error = state->model->engine_error()) report += ", engine error: " + *error;
  return report + "\n" + harness().engine().log();
}

inline std::string vm_state(const std::string& id) {
  auto vm = cv::find_machine(*cv::app()->model, id);
  return vm ? std::string(vm->state.wire()) : std::string();
}

// Brings the machine to "running" or "stopped" through power actions.
inline bool ensure_state(const std::string& id, const std::string& want) {
  if (!pump_until([&] { return !vm_state(id).empty(); }, 30s)) return false;
  const std::string now = vm_state(id);
  if (now == want) return true;
  if (want == "running") {
    cv::spawn_power_action(*cv::app(), id, now == "paused" ? "resume" : "start");
  } else {
    cv::spawn_power_action(*cv::app(), id, "stop");
  }
  return pump_until([&] { return vm_state(id) == want; }, 90s);
}

inline void show_dark(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

inline std::string label_text(Gtk::Widget& w) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) return l->get_text();
  return {};
}

// The mapped Overview fact labelled `label`, or null.
inline Gtk::Widget* fact_box(const std::string& label) {
  return find_first(*cv::app()->content_box, [&](Gtk::Widget& w) {
    return w.has_css_class("cv-fact") && w.get_mapped() && w.get_first_child() &&
           label_text(*w.get_first_child()) == label;
  });
}

// The value a mapped Overview fact shows (a pill's state word, a chip's text).
inline std::string fact_value(const std::string& label) {
  Gtk::Widget* fact = fact_box(label);
  if (!fact) return "(no fact)";
  Gtk::Widget* value = fact->get_first_child()->get_next_sibling();
  if (!value) return "(no value)";
  if (auto* l = dynamic_cast<Gtk::Label*>(value)) return l->get_text();
  if (auto* figure = dynamic_cast<Gtk::Inscription*>(value)) return figure->get_text();
  std::string text;
  for (Gtk::Widget* w : find_all(*value, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Label*>(&w) != nullptr; }))
    text += label_text(*w);
  return text;
}

// The mapped usage charts' drawing areas, processor first.
inline std::vector<Gtk::Widget*> chart_areas(Gtk::Widget& root) {
  return find_all(root, [](Gtk::Widget& w) {
    auto* a = dynamic_cast<Gtk::DrawingArea*>(&w);
    return a && a->get_mapped() && a->get_content_height() == 112;
  });
}

// Pixels drawn in the accent colour (the chart's line), light or dark.
inline int accent_pixels(Gtk::Widget& widget) {
  GdkTexture* texture = render_widget(widget);
  if (!texture) return 0;
  const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
  std::vector<guchar> pixels(static_cast<std::size_t>(w) * h * 4);
  gdk_texture_download(texture, pixels.data(), static_cast<gsize>(w) * 4);
  g_object_unref(texture);
  int count = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const int b = pixels[i], g = pixels[i + 1], r = pixels[i + 2];  // cairo ARGB32: B G R A in memory
    if (b > 150 && b > r + 40 && b > g + 10) ++count;
  }
  return count;
}

// An executable that writes its arguments, one a line, to `record` and exits.
inline void write_recorder(const fs::path& program, const fs::path& record) {
  write_script(program, "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                            record.string() + "'\n");
}

// Puts a folder first on PATH for as long as it lives.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

inline bool has_rdp_handler() {
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("rdp");
  if (handler) g_object_unref(handler);
  return handler != nullptr;
}

// The mapped read-only text view of the Logs or Monitor tab.
inline Found<Gtk::TextView> log_view(const Scope& root) {
  return {dynamic_cast<Gtk::TextView*>(find_first(root,
                                                   [](Gtk::Widget& w) {
                                                     return dynamic_cast<Gtk::TextView*>(&w) && w.get_mapped() &&
                                                            w.has_css_class("cv-log");
                                                   })),
          root.describe("log view")};
}

inline Found<Gtk::Entry> monitor_entry(const Scope& root) {
  return {dynamic_cast<Gtk::Entry*>(find_first(root,
                                                [](Gtk::Widget& w) {
                                                  auto* e = dynamic_cast<Gtk::Entry*>(&w);
                                                  return e && e->get_mapped() &&
                                                         std::string(e->get_placeholder_text()) == "Monitor command";
                                                })),
          root.describe("\"Monitor command\" entry")};
}

inline void send_command(Gtk::Entry& entry, const std::string& text) {
  entry.set_text(text);
  g_signal_emit_by_name(entry.gobj(), "activate");
}

// Delivers a key press to the last key controller added to the widget; whether it was handled.
inline bool press_key(Gtk::Widget& widget, guint keyval) {
  GListModel* controllers = gtk_widget_observe_controllers(widget.gobj());
  GtkEventController* key = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    auto* c = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
    if (GTK_IS_EVENT_CONTROLLER_KEY(c)) key = c;
    g_object_unref(c);
  }
  g_object_unref(controllers);
  gboolean handled = FALSE;
  if (key) g_signal_emit_by_name(key, "key-pressed", keyval, 0u, static_cast<GdkModifierType>(0), &handled);
  return handled;
}

// Clicks the mapped toggle button labelled `label` (a tab of the switcher, a log choice).
inline bool click_toggle(const Scope& root, const std::string& label) {
  Gtk::Widget* button = find_first(root, [&](Gtk::Widget& w) {
    auto* t = dynamic_cast<Gtk::ToggleButton*>(&w);
    return t && t->get_mapped() && (std::string(t->get_label()) == label || shows_label(*t, label));
  });
  if (!button) return false;
  click(button);
  return true;
}
inline bool click_tab(const Scope& root, const std::string& label) { return click_toggle(root, label); }

inline std::size_t count_in(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The main window's page area.
inline Gtk::Widget& content() { return *cv::app()->content_box; }

}  // namespace cvtest
