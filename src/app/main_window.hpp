#pragma once
// The main window, its handlers and the application actions.

#include <functional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "app/start_options.hpp"
#include "shell/app_state.hpp"

namespace Gtk {
class Application;
class ListBoxRow;
}  // namespace Gtk

namespace cv {

struct JobsView;

// The application's "activate" handler: builds the window and AppState on the
// first activation, presents the existing window on later ones.
void build_main_window(const Glib::RefPtr<Gtk::Application>& application, const StartOptions& options);

// Registers an application action with its accelerators ("app.{name}").
void add_app_action(AppState& state, const std::string& name, const std::vector<std::string>& accelerators,
                    std::function<void()> handler);

// The route of a sidebar row by its widget name.
Route route_for_row(const std::string& row_name);
void open_sidebar_row(AppState& state, const std::string& row_name);

// The Jobs button and list of the state's window, over its model.
JobsView jobs_view(const AppState& state);

// Opens the product's help page with the desktop's default handler.
void open_help_page();
extern const char* const kHelpUrl;

}  // namespace cv
