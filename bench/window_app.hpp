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

#include "../tests/pages/app_harness.hpp"
#include "app/app_state.hpp"
#include "app/engine_connection.hpp"

namespace cvbench {

// Runs the main loop until `pred` holds, sleeping briefly whenever nothing is due
// (shorter than the tests' pause, so that timings are not rounded up to it).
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
    application = cvtest::launch_app(engine, root, application_id);
    if (!application) return;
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
