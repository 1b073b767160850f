#include "app/app_main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtkmm/application.h>
#include <gtkmm/init.h>

#include "app/engine_connection.hpp"
#include "app/main_window.hpp"
#include "app/start_options.hpp"
#include "app/startup.hpp"
#include "os_logos/os_logos.hpp"
#include "ui/adw.hpp"
#include "vnc/vnc_thread.hpp"

namespace cv {

namespace {

bool g_application_ran = false;
int g_exit_status = 0;

int render_logo_sheets(const std::string& dir) {
  auto saved = render_os_logo_sheets(dir);
  if (!saved.ok()) {
    std::fprintf(stderr, "Corrivan: couldn't create the %s\n", saved.error().c_str());
    return 1;
  }
  for (const std::string& path : saved.value()) std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

bool application_ran() { return g_application_ran; }
void set_application_exit_status(int status) { g_exit_status = status; }

int app_main(int argc, char** argv) {
  // Arguments are taken as bytes; one that is not UTF-8 simply matches no option.
  std::vector<std::string> args(argv, argv + argc);
  const CommandLine line = read_command_line(args);
  if (line.help) {
    std::fputs(usage_text(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (line.os_sheet_dir) return render_logo_sheets(*line.os_sheet_dir);

  connect_engine_early();
  // The application object is made in C by libadwaita; gtkmm must know its types first.
  Gtk::init_gtkmm_internals();
  Glib::RefPtr<Gtk::Application> application =
      adw::application_new("app.corrivan.Corrivan", application_flags(line.options));
  application->signal_startup().connect(&on_startup);
  std::weak_ptr<Gtk::Application> weak = application;
  application->signal_activate().connect([weak, options = line.options] {
    if (auto held = weak.lock()) build_main_window(held, options);
  });
  // The toolkit sees no arguments: it interprets no options and always activates.
  const int status = application->run(0, nullptr);
  g_application_ran = true;
  stop_event_thread();
  stop_console_threads();
  return status != 0 ? status : g_exit_status;
}

}  // namespace cv
