#pragma once
// The application's main window in the benchmark's own process, connected to a
// real engine on a private root. Needs a display (xvfb-run, GSK_RENDERER=cairo).

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "app/app_state.hpp"
#include "app/engine_connection.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "ui/adw.hpp"

namespace cvbench {

// Runs the main loop until `pred` holds, sleeping briefly whenever nothing is due.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct WindowApp {
  // `prepare` writes machine folders before the engine starts.
  explicit WindowApp(const std::function<void(const cvtest::EngineRoot&)>& prepare = {},
                     const char* application_id = "app.corrivan.Corrivan")
      : engine(prepared(root, prepare)) {
    if (!engine.wait_ready()) return;
    ::setenv("CORRIVAN_ENGINE_URL", engine.url().c_str(), 1);
    ::setenv("CORRIVAN_ENGINE_TOKEN", engine.token().c_str(), 1);
    ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
    ::setenv("HOME", root.home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.config_home().c_str(), 1);
    Gtk::init_gtkmm_internals();
    application = cv::adw::application_new(application_id, G_APPLICATION_NON_UNIQUE);
    application->signal_startup().connect(&cv::on_startup);
    application->signal_activate().connect([this] { cv::build_main_window(application, cv::StartOptions{}); });
    if (!application->register_application()) return;
    application->activate();
    ready = pump_until([] { return cv::has_app() && cv::app()->vm_list_loaded; });
  }
  ~WindowApp() { cv::stop_event_thread(); }

  cvtest::EngineRoot root;
  cvtest::EngineProcess engine;
  Glib::RefPtr<Gtk::Application> application;
  bool ready = false;

 private:
  static const cvtest::EngineRoot& prepared(const cvtest::EngineRoot& root,
                                            const std::function<void(const cvtest::EngineRoot&)>& prepare) {
    if (prepare) prepare(root);
    return root;
  }
};

}  // namespace cvbench
