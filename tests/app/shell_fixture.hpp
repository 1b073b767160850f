#pragma once
// The shell's GUI fixture: a temporary HOME and run directory, the real engine
// program (started by the application itself, as in use), and the main window
// built on a non-unique application. Pages' tests can reuse it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "app/start_options.hpp"
#include "engine/records/handoff.hpp"
#include "shell/app_state.hpp"

namespace Gtk {
class Application;
class Widget;
class Window;
}  // namespace Gtk

namespace cv::testing {

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points CORRIVAN_ENGINE somewhere else (call before open_window).
  void use_engine_program(const std::string& path);
  // Builds the application and the main window, as the first activation does.
  void open_window(const StartOptions& options = {});
  // Waits until the application has its engine client and first machine list.
  bool wait_for_engine();

  std::optional<Handoff> handoff() const;

 public:
  // Texts of every label under a widget, in tree order.
  static std::vector<std::string> label_texts(Gtk::Widget& root);
  static std::string joined_label_texts(Gtk::Widget& root);
  // Widget names of the sidebar's rows, in order.
  std::vector<std::string> sidebar_row_names() const;
  // Renders the main window (or another window) into a PNG.
  bool save_window_png(const std::string& path);
  bool save_window_png(Gtk::Window& window, const std::string& path);

 protected:
  std::string root_;
  std::string run_dir_;
  Glib::RefPtr<Gtk::Application> application_;
};

// True while a process with that id exists (and is not a zombie).
bool process_alive(int pid);

}  // namespace cv::testing
