/*
 * Builds the main window, a leaflet with the sidebar beside the content pane, and turns row
 * clicks, the Back button and application actions into routes for show_view. build_main_window
 * creates the widgets, stores pointers to them in a new AppState and installs it; only then does
 * it connect the handlers and show the first page, because both depend on the installed state.
 * Presenting the window and starting an automation run are left to a later idle turn.
 */
#include "app/main_window.hpp"

#include <gio/gio.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>

#include "app/app_main.hpp"
#include "app/engine_connection.hpp"
#include "app/page_builders.hpp"
#include "app/quit.hpp"
#include "app/sidebar.hpp"
#include "app/view_changes.hpp"
#include "automation/automation.hpp"
#include "pages/jobs/jobs_list.hpp"
#include "pages/machines/host_notices.hpp"
#include "pages/settings/qemu_card.hpp"
#include "pages/settings/settings_window.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"
#include "ui/about_window.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"

namespace cv {

const char* const kHelpUrl = "https://corrivan.app/help";

namespace {

// compare cuts the count to the text's length, so a text shorter than the prefix is just unequal:
// "vm" against "vm:" gives false and nothing throws.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Machine and wizard routes have a Back button at any width, other routes only while the leaflet
// is folded. The cases must match on_back_clicked, whose default branch leads back to the sidebar.
void update_back_button(AppState& state) {
  const Route::Kind kind = current_route(state).kind;
  const bool folded = adw::leaflet_folded(*state.leaflet);
  state.back_button->set_visible(kind == Route::Kind::Vm || kind == Route::Kind::NewVm || folded);
}

void on_back_clicked() {
  AppStatePtr state = app();
  const Route route = current_route(*state);
  switch (route.kind) {
    case Route::Kind::Vm:
      show_view(*state, Route::home());
      return;
    case Route::Kind::NewVm: {
      bool went_back = false;
      {
        // What read() returns is let go at the end of this block, so it is no longer held when
        // show_view below moves to another page.
        auto page = state->current_page.read();
        // A page that returns true from back() has handled the click itself and stays; false, or
        // no page at all, leads Home.
        if (*page) went_back = (*page)->back();
      }
      if (!went_back) show_view(*state, Route::home());
      return;
    }
    default:
      adw::leaflet_navigate_back(*state->leaflet);
      return;
  }
}

void on_row_selected(const std::string& row) {
  AppStatePtr state = app();
  // Checked first, so a selection made while this flag is set never navigates.
  if (state->selecting_row) return;
  // A selection that leads nowhere new (keyboard focus entering the list after
  // Back showed the sidebar) must not flip the folded leaflet back to the page;
  // a click still does, through row activation.
  if (same_sidebar_target(route_for_row(row), current_route(*state))) return;
  // Focus coming back to the list (its focused widget left with a page) selects
  // the row already marked for the page, such as "Virtual machines" under the
  // wizard: that is no request to go there.
  if (row == sidebar_row_for(*state, current_route(*state))) return;
  open_sidebar_row(*state, row);
}

// A machine row is compared by its whole route, not just its sidebar target. The row always means
// "overview", so clicking it while another view of the same machine is open goes back to the
// overview.
void on_row_activated(const std::string& row) {
  AppStatePtr state = app();
  const Route target = route_for_row(row);
  if (target.kind == Route::Kind::Vm && !(current_route(*state) == target)) {
    show_view_from_sidebar(*state, target);
    return;
  }
  open_sidebar_row(*state, row);
}

// Picks at most one mode, in a fixed order: with both a snapshot directory and the exercise asked
// for, the snapshot tour runs. With no mode or no hook the state's automation flag is left alone.
void start_automation(AppState& state, const StartOptions& options) {
  const ShellHooks& hooks = shell_hooks();
  if (!hooks.run_automation) return;
  AutomationRun run;
  if (options.snapshot_dir) {
    run.mode = AutomationRun::Mode::SnapshotTour;
    run.dir = *options.snapshot_dir;
  } else if (options.exercise) {
    run.mode = AutomationRun::Mode::Exercise;
  } else if (options.exercise_console_dir) {
    run.mode = AutomationRun::Mode::ConsoleExercise;
    run.dir = *options.exercise_console_dir;
  } else {
    return;
  }
  run.open_settings_window = hooks.open_settings_window;
  run.set_exit_status = &set_application_exit_status;
  // Set before the hook runs, so whatever the hook calls already sees it; the settings load also
  // hands this flag to apply_theme.
  state.automation = true;
  hooks.run_automation(std::move(run));
}

}  // namespace

// Cuts the three characters of "vm:" to get the id, so "vm:a1" opens machine "a1". A name that
// matches nothing, an empty one included, falls back to Home.
Route route_for_row(const std::string& row_name) {
  if (row_name == "images") return Route::images();
  if (row_name == "import") return Route::import_page();
  if (starts_with(row_name, "vm:")) return Route::vm(row_name.substr(3), "overview");
  return Route::home();
}

// Navigates only when the target differs, but brings the content pane forward in either case while
// folded; otherwise a click on the current page's row would leave the user on the sidebar.
void open_sidebar_row(AppState& state, const std::string& row_name) {
  const Route target = route_for_row(row_name);
  if (!same_sidebar_target(target, current_route(state))) {
    show_view_from_sidebar(state, target);
  }
  if (adw::leaflet_folded(*state.leaflet)) adw::leaflet_set_visible_child(*state.leaflet, *state.content_pane);
}

// Adding a name that the application already has replaces the earlier action, so building a window
// again does not pile up handlers. An empty accelerator list leaves the existing shortcuts
// untouched.
void add_app_action(AppState& state, const std::string& name, const std::vector<std::string>& accelerators,
                    std::function<void()> handler) {
  auto action = Gio::SimpleAction::create(name);
  action->signal_activate().connect([handler = std::move(handler)](const Glib::VariantBase&) { handler(); });
  state.application->add_action(action);
  if (!accelerators.empty()) {
    std::vector<Glib::ustring> accels(accelerators.begin(), accelerators.end());
    // The prefix makes "quit" into "app.quit", the same detailed name the main menu uses.
    state.application->set_accels_for_action("app." + name, accels);
  }
}

// No error is collected and the result is dropped, so a failed launch changes nothing in the
// window.
void open_help_page() { (void)g_app_info_launch_default_for_uri(kHelpUrl, nullptr, nullptr); }

// Gathers the model and the job widgets afresh on each call, so the widget pointers must already
// be stored in the state.
JobsView jobs_view(const AppState& state) {
  return JobsView{state.model, state.jobs_button, state.jobs_count, state.jobs_list};
}

// When the application has an active window, a further call only presents it: no second state,
// connection or automation run is made.
void build_main_window(const Glib::RefPtr<Gtk::Application>& application, const StartOptions& options) {
  if (auto* active = application->get_active_window()) {
    active->present();
    return;
  }

  // The engine is found (or started) and asked for the library while the window
  // is built: its answers wait on the main loop until the window is there.
  connect_engine();

  // install_app's slot keeps this alive after the function returns; the idle callback at the end
  // holds only a weak reference.
  auto state = std::make_shared<AppState>();
  state->application = application;

  // Window and leaflet.
  Gtk::ApplicationWindow* window = adw::application_window_new(*application);
  window->set_title("Corrivan");
  window->set_default_size(1180, 780);
  // This is the minimum; being far narrower than the default width, it lets the leaflet fold into
  // a single pane.
  window->set_size_request(360, 400);
  Gtk::Widget* leaflet = adw::leaflet_new();

  // Sidebar pane.
  auto* sidebar_pane = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  sidebar_pane->set_size_request(220, -1);
  sidebar_pane->set_hexpand(false);
  sidebar_pane->add_css_class("sidebar-pane");
  Gtk::Widget* sidebar_header_bar = adw::header_bar_new();
  adw::header_bar_set_title_widget(*sidebar_header_bar, adw::window_title_new("Corrivan", ""));
  // Side by side, the content header at the window's edge carries the window buttons. The fold
  // handler below turns these on when the sidebar fills the window alone.
  adw::header_bar_set_show_end_title_buttons(*sidebar_header_bar, false);
  // Both handlers call app(), which aborts without an installed state, so no row may be selected
  // or activated before install_app below.
  Gtk::ListView* sidebar = build_sidebar(&on_row_selected, &on_row_activated);
  auto* sidebar_scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  sidebar_scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  sidebar_scroll->set_vexpand(true);
  sidebar_scroll->set_child(*sidebar);

  // The Jobs row at the sidebar's foot.
  auto* jobs_button = Gtk::make_managed<Gtk::MenuButton>();
  jobs_button->add_css_class("flat");
  jobs_button->add_css_class("cv-jobs-row");
  jobs_button->set_margin_start(6);
  jobs_button->set_margin_end(6);
  jobs_button->set_margin_bottom(6);
  set_tooltip_and_name(*jobs_button, "Jobs");
  jobs_button->set_visible(false);
  auto* jobs_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  jobs_row->set_hexpand(true);
  jobs_row->set_halign(Gtk::Align::FILL);
  auto* jobs_icon = Gtk::make_managed<Gtk::Image>();
  jobs_icon->set_from_icon_name("emblem-synchronizing-symbolic");
  // The button already carries the name "Jobs", so the icon would add nothing when read aloud.
  hide_from_screen_readers(*jobs_icon);
  auto* jobs_label = Gtk::make_managed<Gtk::Label>("Jobs");
  jobs_label->set_xalign(0);
  jobs_label->set_hexpand(true);
  auto* jobs_count = Gtk::make_managed<Gtk::Label>("");
  jobs_count->add_css_class("dim-label");
  jobs_count->add_css_class("numeric");
  jobs_row->append(*jobs_icon);
  jobs_row->append(*jobs_label);
  jobs_row->append(*jobs_count);
  jobs_button->set_child(*jobs_row);
  auto* jobs_popover = Gtk::make_managed<Gtk::Popover>();
  jobs_popover->set_position(Gtk::PositionType::RIGHT);
  auto* jobs_scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  jobs_scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  // The popover grows with its list up to the limit below: 200 pixels of jobs take 200, while 900
  // stop at 480 and scroll.
  jobs_scroll->set_propagate_natural_height(true);
  jobs_scroll->set_max_content_height(480);
  jobs_scroll->set_size_request(360, -1);
  auto* jobs_list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  jobs_scroll->set_child(*jobs_list);
  jobs_popover->set_child(*jobs_scroll);
  jobs_button->set_popover(*jobs_popover);

  sidebar_pane->append(*sidebar_header_bar);
  sidebar_pane->append(*sidebar_scroll);
  sidebar_pane->append(*jobs_button);

  // Content pane: header bar, banner, page.
  auto* content_pane = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content_pane->set_hexpand(true);
  Gtk::Widget* content_header = adw::header_bar_new();
  Gtk::Widget* page_title = adw::window_title_new("Virtual machines", "");
  adw::header_bar_set_title_widget(*content_header, page_title);
  auto* back_button = Gtk::make_managed<Gtk::Button>();
  back_button->set_icon_name("go-previous-symbolic");
  set_tooltip_and_name(*back_button, "Back");
  adw::header_bar_pack_start(*content_header, *back_button);
  auto menu = Gio::Menu::create();
  auto first = Gio::Menu::create();
  first->append("Settings", "app.settings");
  first->append("Help", "app.help");
  first->append("About Corrivan", "app.about");
  auto second = Gio::Menu::create();
  second->append("Quit", "app.quit");
  menu->append_section(first);
  menu->append_section(second);
  auto* menu_button = Gtk::make_managed<Gtk::MenuButton>();
  menu_button->set_icon_name("open-menu-symbolic");
  set_tooltip_and_name(*menu_button, "Main menu");
  // Marks it as the window's primary menu, which F10 opens.
  menu_button->set_primary(true);
  menu_button->set_menu_model(menu);
  adw::header_bar_pack_end(*content_header, *menu_button);
  auto* header_end = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  // Packed from the end inwards, so this box sits to the left of the main menu button.
  adw::header_bar_pack_end(*content_header, *header_end);
  auto* banner_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // Lined up with the pages' own column.
  auto* outcome_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // With both limits equal the column follows the available width up to 1080 and then stops: 900
  // stays 900, 1400 gives 1080.
  Gtk::Widget* outcome_clamp = adw::clamp_new(1080, 1080);
  adw::clamp_set_child(*outcome_clamp, outcome_box);
  outcome_clamp->set_margin_start(24);
  outcome_clamp->set_margin_end(24);
  auto* content_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content_box->set_vexpand(true);
  content_pane->append(*content_header);
  content_pane->append(*banner_box);
  content_pane->append(*outcome_clamp);
  content_pane->append(*content_box);

  adw::leaflet_append(*leaflet, *sidebar_pane);
  // Not navigatable, so moving between panes while folded skips the separator.
  adw::leaflet_append_not_navigatable(*leaflet, *Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::VERTICAL));
  adw::leaflet_append(*leaflet, *content_pane);
  // A window that starts out folded shows the page rather than the sidebar.
  adw::leaflet_set_visible_child(*leaflet, *content_pane);
  adw::application_window_set_content(*window, leaflet);

  // These are plain pointers to widgets owned by the window's widget tree; none may be used after
  // the window is destroyed.
  state->window = window;
  state->content_box = content_box;
  state->banner_box = banner_box;
  state->outcome_box = outcome_box;
  state->page_title = page_title;
  state->header_end = header_end;
  state->back_button = back_button;
  state->leaflet = leaflet;
  state->content_pane = content_pane;
  state->sidebar = sidebar;
  state->jobs_button = jobs_button;
  state->jobs_count = jobs_count;
  state->jobs_list = jobs_list;
  // Captures nothing: holding the shared state here would make the state keep itself alive.
  state->jobs_changed = [] { refresh_jobs_view(jobs_view(*app())); };
  // From here on app() returns this state, so every widget pointer above must be set by now.
  install_app(state);

  // Handlers reach the state through app(), never through a captured reference.
  adw::connect_leaflet_folded(*leaflet, [sidebar_header_bar] {
    AppStatePtr s = app();
    const bool folded = adw::leaflet_folded(*s->leaflet);
    adw::header_bar_set_show_end_title_buttons(*sidebar_header_bar, folded);
    update_back_button(*s);
  });
  back_button->signal_clicked().connect(&on_back_clicked);
  jobs_popover->signal_show().connect([] { fill_jobs_popover(jobs_view(*app())); });
  // The false connects this ahead of the default handler, so a true result from on_close_request
  // stops the window from closing.
  window->signal_close_request().connect([] { return on_close_request(); }, false);

  // The window getter answers null when no state is installed, whereas the action hook needs one,
  // since app() would abort.
  set_power_action_hooks({[]() -> Gtk::Window* { return has_app() ? app()->window : nullptr; },
                          [](const std::string& id, const std::string& action) {
                            spawn_power_action(*app(), id, action);
                          }});
  // "Look again" is more than a caption: spawn_qemu_check compares this exact text to decide
  // whether to show "Looking…" and save again. The 30 is its number of tries.
  set_qemu_card_hooks({[](Gtk::Button& button) { on_card_install_qemu_clicked(settings_context(*app()), button); },
                       [](Gtk::Button& button) { spawn_qemu_check(button, "Look again", 30); }});

  const ShellHooks& hooks = shell_hooks();
  add_app_action(*state, "settings", {"<Control>comma"}, [] {
    if (shell_hooks().open_settings_window) shell_hooks().open_settings_window();
  });
  if (!hooks.open_settings_window) {
    // The settings window is not in this build: its entry is shown disabled.
    if (auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(application->lookup_action("settings")))
      action->set_enabled(false);
  }
  add_app_action(*state, "about", {}, [] { show_about_window(*app()->window); });
  add_app_action(*state, "help", {"F1"}, &open_help_page);
  add_app_action(*state, "quit", {"<Control>q"}, &on_quit_action);
  add_app_action(*state, "new-vm", {"<Control>n"}, [] { show_view(*app(), Route::new_vm()); });

  // Home is opened first in every case; a requested page then follows, and an unknown page name
  // simply leaves Home showing.
  show_view(*state, Route::home());
  // Takes effect because the window is not presented yet; the plain exercise mode keeps 1180 by
  // 780.
  if (options.snapshot_dir || options.exercise_console_dir) window->set_default_size(1240, 800);
  if (options.page == "images")
    show_view(*state, Route::images());
  else if (options.page == "import")
    show_view(*state, Route::import_page());
  else if (options.page == "new")
    show_view(*state, Route::new_vm());

  // Shown once the toolkit's own pending work is done, above all the icon theme's change
  // notice that on_startup's search path set off: landing after the window's first frame,
  // it would have the whole window styled, laid out and drawn again right away.
  Glib::signal_idle().connect_once(
      [weak = std::weak_ptr<AppState>(state), options] {
        AppStatePtr shown = weak.lock();
        // has_app() must come before app(), which aborts on an empty slot. Returning here also
        // avoids touching the window pointer of a state that is no longer installed.
        if (!shown || !has_app() || app() != shown) return;  // a later window took its place
        shown->window->present();
        // Comes after present(), so an automation run starts with a window already asked to show.
        start_automation(*shown, options);
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

}  // namespace cv
