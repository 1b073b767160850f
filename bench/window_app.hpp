#pragma once
// The application's main window in the benchmark's own process, connected to a
// real engine on a private root. Needs a display (xvfb-run, GSK_RENDERER=cairo).

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdlib>
#include <functional>

#include "../tests/pages/app_harness.hpp"
#include "app/engine_connection.hpp"
#include "shell/app_state.hpp"
#include "support/main_loop.hpp"

namespace cvbench {

struct WindowApp {
  // `prepare` writes machine folders before the engine starts.
  explicit WindowApp(const std::function<void(const cvtest::EngineRoot&)>& prepare = {},
                     const char* application_id = "app.corrivan.Corrivan")
      : engine(prepared(root, prepare)) {
    if (!engine.wait_ready()) return;
    application = cvtest::launch_app(engine, root, application_id);
    if (!application) return;
    ready = cvtest::pump_until([] { return cv::has_app() && cv::app()->model->machines_loaded(); });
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
