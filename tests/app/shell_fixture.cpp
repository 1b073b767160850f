#include "app/shell_fixture.hpp"

#include "support/main_loop.hpp"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>
#include <gdkmm/frameclock.h>
#include <gtkmm/application.h>
#include <gtkmm/init.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/label.h>

#include "app/engine_connection.hpp"
#include "app/main_window.hpp"
#include "app/sidebar.hpp"
#include "app/startup.hpp"
#include "engine/client/discovery.hpp"
#include "shell/app_state.hpp"
#include "support/test_root.hpp"
#include "ui/adw.hpp"
#include "ui/shown_text.hpp"

namespace cv::testing {

namespace fs = std::filesystem;

namespace {

using cvtest::pump_for;
using cvtest::pump_until;

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

bool process_alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

void ShellFixture::SetUp() {
  root_ = cvtest::make_test_root("shell").string();
  ASSERT_FALSE(root_.empty());
  run_dir_ = root_ + "/run";
  for (const char* dir : {"home", "run", "data", "config", "state", "cache"}) fs::create_directories(root_ + "/" + dir);
  set_env("HOME", root_ + "/home");
  set_env("CORRIVAN_RUN_DIR", run_dir_);
  set_env("XDG_DATA_HOME", root_ + "/data");
  set_env("XDG_CONFIG_HOME", root_ + "/config");
  set_env("XDG_STATE_HOME", root_ + "/state");
  set_env("XDG_CACHE_HOME", root_ + "/cache");
  ::unsetenv("CORRIVAN_ENGINE_URL");
  ::unsetenv("CORRIVAN_ENGINE_TOKEN");
  // The test engine, whose seams (and KVM as the tests set it) the app's tests keep.
  use_engine_program(std::string(CORRIVAN_BIN_DIR) + "/corrivan-engine-test");
}

void ShellFixture::use_engine_program(const std::string& path) { set_env("CORRIVAN_ENGINE", path); }

void ShellFixture::open_window(const StartOptions& options) {
  static bool initialised = false;
  if (!initialised) {
    gtk_init();
    Gtk::init_gtkmm_internals();
    initialised = true;
  }
  // One application object per test; each gets its own bus path.
  static int counter = 0;
  application_ = adw::application_new("app.corrivan.CorrivanTest" + std::to_string(++counter),
                                      32 /* G_APPLICATION_NON_UNIQUE */);
  application_->signal_startup().connect(&on_startup);
  std::weak_ptr<Gtk::Application> weak = application_;
  application_->signal_activate().connect([weak, options] {
    if (auto held = weak.lock()) build_main_window(held, options);
  });
  ASSERT_TRUE(application_->register_application());
  application_->activate();
  ASSERT_TRUE(has_app());
}

bool ShellFixture::wait_for_engine() {
  return pump_until([] { return engine_client(*app()).has_value() && app()->model->machines_loaded(); });
}

std::optional<Handoff> ShellFixture::handoff() const { return read_handoff(); }

std::vector<std::string> ShellFixture::label_texts(Gtk::Widget& root) {
  std::vector<std::string> texts;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (auto shown = cvtest::shown_text(widget)) texts.push_back(std::move(*shown));
    for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
  };
  walk(root);
  return texts;
}

std::string ShellFixture::joined_label_texts(Gtk::Widget& root) {
  std::string joined;
  for (const auto& text : label_texts(root)) {
    if (!joined.empty()) joined += "\n";
    joined += text;
  }
  return joined;
}

std::vector<std::string> ShellFixture::sidebar_row_names() const {
  // The rows in the list's order; the heading above the machines is no row.
  std::vector<std::string> names;
  for (std::string& name : cv::sidebar_row_names(*app()))
    if (name != "heading") names.push_back(std::move(name));
  return names;
}

bool ShellFixture::save_window_png(const std::string& path) { return save_window_png(*app()->window, path); }

bool ShellFixture::save_window_png(Gtk::Window& window, const std::string& path) {
  // A window presented a moment ago may not be mapped or have its first size yet (slow on a
  // loaded machine); an unmapped window snapshots to nothing.
  pump_until([&window] { return window.get_mapped() && window.get_width() > 0 && window.get_height() > 0; },
             std::chrono::seconds(60));
  // Layout and styles settle in the frames that follow: a few of them are drawn first.
  int frames = 0;
  const guint tick = window.add_tick_callback([&frames](const Glib::RefPtr<Gdk::FrameClock>&) {
    ++frames;
    return true;
  });
  pump_until([&frames] { return frames >= 3; }, std::chrono::seconds(30));
  window.remove_tick_callback(tick);
  const int width = window.get_width(), height = window.get_height();
  if (width <= 0 || height <= 0) return false;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(window.gobj()));
  // A window waiting for its next layout (a banner just changed, say) snapshots to nothing
  // until the frame clock has run it, which can take a while on a loaded machine.
  GskRenderNode* node = nullptr;
  pump_until(
      [&] {
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, width, height);
        node = gtk_snapshot_free_to_node(snapshot);
        return node != nullptr;
      },
      std::chrono::seconds(30));
  bool saved = false;
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return saved;
}

void ShellFixture::TearDown() {
  if (has_app()) {
    AppStatePtr state = app();
    state->quitting.set();
    stop_event_thread();
    if (auto found = read_handoff(); found && found->pid > 0) {
      ::kill(found->pid, SIGTERM);
      const int pid = found->pid;
      pump_until([pid] { return !process_alive(pid); }, std::chrono::seconds(10));
    }
    // The window and the state stay: a late worker follow-up may still reach
    // them, and the next test's window replaces the state.
    if (state->window) state->window->set_visible(false);
    pump_for(std::chrono::milliseconds(50));
  }
  application_.reset();
  cvtest::kill_processes_mentioning(root_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

}  // namespace cv::testing
