#pragma once
// The shell's state on the main thread, reached through app() by the composition
// root: the model it owns (machines, jobs, host, settings, the engine), the shell's
// widgets, and the route, page and sidebar the router changes. Widget fields never
// change after creation. The route, the page and the sidebar's rows sit in
// BorrowCells: the router replaces them while a page's update or a sidebar handler
// may be running, and a borrow conflict there is a program error.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/refptr.h>
#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_client.hpp"
#include "engine/client/event_stream.hpp"
#include "engine/records/job.hpp"
#include "shell/app_model.hpp"
#include "shell/borrow_cell.hpp"
#include "shell/page.hpp"
#include "shell/route.hpp"

namespace Gtk {
class Application;
class ApplicationWindow;
class Box;
class Button;
class Label;
class ListView;
class MenuButton;
class Widget;
}  // namespace Gtk

namespace cv {

struct SidebarVmRow;

class PageShell;

struct AppState : std::enable_shared_from_this<AppState> {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Shell widgets (built by build_main_window; owned by the GTK tree).
  Glib::RefPtr<Gtk::Application> application;  // the AdwApplication
  Gtk::ApplicationWindow* window = nullptr;     // the AdwApplicationWindow
  Gtk::Box* content_box = nullptr;              // the current page's root goes here
  Gtk::Box* banner_box = nullptr;               // the engine banner
  Gtk::Box* outcome_box = nullptr;              // what led to the current page; emptied by the next one
  Gtk::Widget* page_title = nullptr;            // AdwWindowTitle of the content header
  Gtk::Box* header_end = nullptr;               // the page's header widgets
  Gtk::Button* back_button = nullptr;
  Gtk::Widget* leaflet = nullptr;               // AdwLeaflet
  Gtk::Box* content_pane = nullptr;
  Gtk::ListView* sidebar = nullptr;
  Gtk::MenuButton* jobs_button = nullptr;
  Gtk::Label* jobs_count = nullptr;
  Gtk::Box* jobs_list = nullptr;
  // Redraws the Jobs button and list after the job map changed (set with them).
  std::function<void()> jobs_changed;

  // Shared with the engine-event thread; set once by quit and window close.
  EventStopFlag quitting;

  // What the engine reported; pages are handed it by their builder.
  const AppModelPtr model = std::make_shared<AppModel>();
  // The shell pages are handed (page_shell in the router makes it).
  std::shared_ptr<PageShell> page_shell;

  BorrowCell<Route> route;
  BorrowCell<PagePtr> current_page;
  BorrowCell<std::map<std::string, std::shared_ptr<SidebarVmRow>>> sidebar_rows;
  BorrowCell<std::vector<std::string>> sidebar_order;
  BorrowCell<std::string> sidebar_count;

  bool engine_connected = true;
  bool automation = false;
  bool selecting_row = false;
};

using AppStatePtr = std::shared_ptr<AppState>;

// The state of the calling thread; stops the process with "app" when none is
// installed (before the first activation, or on another thread).
AppStatePtr app();
// True when the calling thread has a state (for code that may run before it).
bool has_app();
// Installs the state in the calling thread's slot, releasing any earlier one.
void install_app(AppStatePtr state);

// A copy of the engine client, or none while no engine is connected: pages
// send nothing then.
std::optional<EngineClient> engine_client(const AppState& state);

}  // namespace cv
