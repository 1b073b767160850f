#pragma once
// The application in the test process, connected to a real engine started by the
// engine fixture: one per test program, built on first use and torn down after the
// last test. Helpers find widgets in the window, wait on predicates with deadlines
// (pumping the GLib main loop) and save screenshots of the window.

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/engine_connection.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "daemon/vm/vm_test_support.hpp"
#include "shell/app_state.hpp"
#include "support/main_loop.hpp"
#include "support/widget_lookup.hpp"
#include "ui/adw.hpp"
#include "vnc/vnc_thread.hpp"

namespace cvtest {

// Gives the window a new size as a person dragging its edge would; a mapped window
// keeps the size it has when only its default size changes, so it is shown again at
// the new one. True once it has it (within its decoration's few pixels).
inline bool resize_window(Gtk::Window& window, int width, int height) {
  // A window hidden before its first frames would be mapped again at the size it
  // was opening with.
  if (!wait_frames(window, 2)) return false;
  window.set_visible(false);
  window.set_default_size(width, height);
  window.present();
  const auto near = [](int have, int want) { return have <= want && have >= want - 24; };
  return pump_until([&] { return window.get_mapped() && near(window.get_width(), width) && near(window.get_height(), height); }) &&
         wait_frames(window, 4);
}

// The message dialogs open right now.
inline std::vector<GtkWidget*> message_dialogs() {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(tops);
  return out;
}

// The first message dialog to open within the deadline, or null.
inline GtkWidget* wait_message_dialog(std::chrono::milliseconds deadline = 20s) {
  GtkWidget* found = nullptr;
  pump_until(
      [&] {
        auto open = message_dialogs();
        found = open.empty() ? nullptr : open.front();
        return found != nullptr;
      },
      deadline);
  return found;
}

inline std::string dialog_text(GtkWidget* dialog, const char* property) {
  gchar* text = nullptr;
  g_object_get(dialog, property, &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The file chooser dialog that shows within the deadline, or null.
inline GtkWidget* wait_file_chooser(std::chrono::milliseconds deadline = 20s) {
  GtkWidget* chooser = nullptr;
  pump_until(
      [&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            chooser = GTK_WIDGET(l->data);
        g_list_free(tops);
        return chooser != nullptr;
      },
      deadline);
  return chooser;
}

// Picks `folder` in a folder chooser as a user does, then answers Accept; false
// when the chooser never showed it (and it was left open).
inline bool pick_folder(GtkWidget* chooser, const fs::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  // In folder mode with nothing selected, the chooser answers with the folder it shows.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), file, nullptr);
  g_object_unref(file);
  const bool shown = pump_until([&] {
    GFile* now = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
    char* path = now ? g_file_get_path(now) : nullptr;
    const bool there = path && folder == path;
    g_free(path);
    if (now) g_object_unref(now);
    return there;
  });
  if (shown) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return shown;
}

// Renders the widget as it is drawn now into a texture of its size (null when
// it has nothing to draw); the caller unrefs it.
inline GdkTexture* render_widget(Gtk::Widget& widget) {
  GtkWidget* w = widget.gobj();
  const int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  GdkPaintable* paintable = gtk_widget_paintable_new(w);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  GdkTexture* texture = nullptr;
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(w));
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return texture;
}

// Renders the widget (normally the window) to a PNG under the build's screenshots folder.
inline std::string save_screenshot(Gtk::Widget& widget, const std::string& name) {
  const fs::path dir = fs::path(CORRIVAN_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(dir);
  const std::string path = (dir / (name + ".png")).string();
  GdkTexture* texture = render_widget(widget);
  const bool saved = texture && gdk_texture_save_to_png(texture, path.c_str());
  if (texture) g_object_unref(texture);
  return saved ? path : std::string();
}

// Starts the application in this process on `root`'s folders with whatever engine
// the environment leads it to, and opens its window. Nothing when it cannot register.
inline Glib::RefPtr<Gtk::Application> start_app_on(const EngineRoot& root, const char* application_id) {
  ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
  ::setenv("HOME", root.home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", root.config_home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", root.data_home().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", root.cache_home().c_str(), 1);
  Gtk::init_gtkmm_internals();
  auto application = cv::adw::application_new(application_id, G_APPLICATION_NON_UNIQUE);
  application->signal_startup().connect(&cv::on_startup);
  std::weak_ptr<Gtk::Application> weak = application;
  application->signal_activate().connect([weak] {
    if (auto held = weak.lock()) cv::build_main_window(held, cv::StartOptions{});
  });
  if (!application->register_application()) return {};
  application->activate();
  return application;
}

// Starts the application attached to `engine`, with every folder it uses under `root`.
inline Glib::RefPtr<Gtk::Application> launch_app(const EngineProcess& engine, const EngineRoot& root,
                                                  const char* application_id = "app.corrivan.Corrivan") {
  ::setenv("CORRIVAN_ENGINE_URL", engine.url().c_str(), 1);
  ::setenv("CORRIVAN_ENGINE_TOKEN", engine.token().c_str(), 1);
  return start_app_on(root, application_id);
}

// Starts the application as a user does: nothing names an engine, so it starts the
// built engine program itself (in a new session; it ends with stop_engine_on_exit).
inline Glib::RefPtr<Gtk::Application> launch_app_with_own_engine(const EngineRoot& root,
                                                                  const char* application_id) {
  ::unsetenv("CORRIVAN_ENGINE_URL");
  ::unsetenv("CORRIVAN_ENGINE_TOKEN");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_STATE_HOME", root.state_home().c_str(), 1);
  ::setenv("CORRIVAN_ENGINE", (std::string(CORRIVAN_BIN_DIR) + "/corrivan-engine").c_str(), 1);
  std::error_code ec;
  fs::create_directories(root.run_dir(), ec);
  fs::permissions(root.run_dir(), fs::perms::owner_all, ec);
  return start_app_on(root, application_id);
}

// Forces the light or the dark style and waits until the widgets follow it.
inline bool show_color_scheme(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  return pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

// The text on the clipboard of `widget`'s display, once it has been read.
inline std::string clipboard_text(Gtk::Widget& widget) {
  struct Read {
    bool done = false;
    std::string text;
  } read;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget.gobj()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Read*>(data);
        if (char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr)) {
          r->text = text;
          g_free(text);
        }
        r->done = true;
      },
      &read);
  pump_until([&] { return read.done; });
  return read.text;
}

// The list counts as loaded from the first machine event on; the host facts
// come with the full list, so tests start once both are in.
inline bool library_settled() {
  if (!cv::has_app() || !cv::app()->model->machines_loaded()) return false;
  const cv::JsonValuePtr host = cv::app()->model->host();
  return host && host->is_object();
}

class AppHarness {
 public:
  // The program's harness; `prepare` writes machine folders before the engine starts,
  // `options` gives the engine's environment (fake tools first on PATH, say).
  static AppHarness& get(const std::function<void(const EngineRoot&)>& prepare = {},
                         const std::function<EngineOptions(const EngineRoot&)>& options = {}) {
    static AppHarness* harness = nullptr;
    if (!harness) {
      harness = new AppHarness(prepare, options);
      ::testing::AddGlobalTestEnvironment(new Teardown(harness));
    }
    return *harness;
  }

  EngineProcess& engine() { return *engine_; }
  const EngineRoot& root() const { return root_; }
  Gtk::Window& window() { return *cv::app()->window; }
  bool ready() const { return ready_; }

 private:
  struct Teardown : ::testing::Environment {
    explicit Teardown(AppHarness* h) : harness(h) {}
    void TearDown() override { harness->stop(); }
    AppHarness* harness;
  };

  AppHarness(const std::function<void(const EngineRoot&)>& prepare,
             const std::function<EngineOptions(const EngineRoot&)>& options) {
    if (prepare) prepare(root_);
    engine_ = std::make_unique<EngineProcess>(root_, options ? options(root_) : EngineOptions{});
    if (!engine_->wait_ready()) return;
    application_ = launch_app(*engine_, root_);
    if (!application_) return;
    ready_ = pump_until(library_settled, 90s);
  }

  void stop() {
    if (engine_) kill_qemus_under(root_.path);
    cv::stop_event_thread();
    cv::stop_console_threads();
    engine_.reset();
    // The harness itself is never destroyed (GTK outlives it), so its root
    // goes here, with anything still running on it: every test program leaves
    // a disk image or two behind.
    kill_processes_mentioning(root_.path);
    std::error_code ec;
    fs::remove_all(root_.path, ec);
  }

  EngineRoot root_;
  std::unique_ptr<EngineProcess> engine_;
  Glib::RefPtr<Gtk::Application> application_;
  bool ready_ = false;
};

}  // namespace cvtest
