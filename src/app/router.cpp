#include "shell/router.hpp"

#include <vector>

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/listview.h>
#include <gtkmm/applicationwindow.h>

#include "app/fallback_home_page.hpp"
#include "app/page_builders.hpp"
#include "app/sidebar.hpp"
#include "app/view_changes.hpp"
#include "ui/adw.hpp"
#include "ui/notice.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

// The shell of the state it was made for; once another state is installed (the
// next test's window) it does nothing and has no window.
class AppPageShell final : public PageShell {
 public:
  explicit AppPageShell(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  void show(Route route) override {
    if (AppStatePtr state = current()) show_view(*state, std::move(route));
  }
  void show_with_notice(Route route, ViewNotice notice) override {
    if (AppStatePtr state = current()) show_view_with_notice(*state, std::move(route), std::move(notice));
  }
  void refresh_header() override {
    if (AppStatePtr state = current()) refresh_page_header(*state);
  }
  void follow_tab(const std::string& id, const std::string& tab) override {
    if (AppStatePtr state = current()) follow_vm_tab(*state, id, tab);
  }
  Gtk::Window* window() const override {
    AppStatePtr state = current();
    return state ? state->window : nullptr;
  }
  bool on_screen(const Page& page) const override {
    AppStatePtr state = current();
    return state && state->current_page.get().get() == &page;
  }

 private:
  AppStatePtr current() const {
    AppStatePtr state = state_.lock();
    return state && has_app() && app() == state ? state : nullptr;
  }
  std::weak_ptr<AppState> state_;
};

PagePtr build_page(AppState& state, const Route& route) {
  const PageBuilder* builder = find_page_builder(route.kind);
  // Routes whose pages are not registered yet show the Home view.
  if (!builder) builder = find_page_builder(Route::Kind::Home);
  if (builder)
    if (PagePtr page = (*builder)(route, page_context(state))) return page;
  return build_fallback_home_page();
}

// A page opened by a shortcut or a button takes the keyboard focus to its first
// control, so nobody has to Tab through the sidebar to reach it. A page that has
// no control yet (its data is still loading) gets it once its first one shows.
void focus_page(AppState& state) {
  Gtk::Window* window = state.window;
  if (!window || !state.content_box) return;
  if (state.content_box->child_focus(Gtk::DirectionType::TAB_FORWARD)) return;
  Gtk::Widget* page = state.content_box->get_first_child();
  if (!page) return;
  WeakWidget weak(*page);
  auto tries = std::make_shared<int>(0);
  Glib::signal_timeout().connect(
      [weak, tries] {
        Glib::RefPtr<Gtk::Widget> held = weak.get();
        if (!held || !has_app() || ++*tries > 100) return false;
        AppStatePtr now = app();
        if (!now->window || held->get_parent() != now->content_box) return false;
        Gtk::Widget* focus = now->window->get_focus();
        // The user has moved on meanwhile: the focus is theirs.
        if (focus && (focus->is_ancestor(*held) || !now->sidebar || !focus->is_ancestor(*now->sidebar))) return false;
        return !held->child_focus(Gtk::DirectionType::TAB_FORWARD);
      },
      100);
}

bool leaflet_is_folded(const AppState& state) { return state.leaflet && adw::leaflet_folded(*state.leaflet); }

// The view change; the notice, when there is one, goes above the new page.
enum class Focus { ToPage, Stays };

void show_view_and_notice(AppState& state, Route route, std::optional<ViewNotice> notice, Focus focus = Focus::ToPage) {
  if (state.current_page.borrowed() || state.route.borrowed()) {
    // Asked for from inside a page's update, job handler or back: replacing the
    // page now would pull it from under itself, so it waits for the next idle turn.
    Glib::signal_idle().connect_once([route = std::move(route), notice = std::move(notice), focus]() mutable {
      show_view_and_notice(*app(), std::move(route), std::move(notice), focus);
    });
    return;
  }
  if (state.outcome_box) {
    remove_all_children(*state.outcome_box);
    if (notice) {
      set_single_notice(*state.outcome_box, notice->kind, notice->title, notice->body, std::move(notice->action));
      if (Gtk::Widget* shown = state.outcome_box->get_first_child()) shown->set_margin_top(12);
    }
  }
  state.route.set(route);
  PagePtr page = build_page(state, route);

  // The old page's widgets leave the window before the page itself is dropped.
  remove_all_children(*state.content_box);
  remove_all_children(*state.header_end);
  state.content_box->append(page->widget());
  PagePtr previous = state.current_page.replace(std::move(page));
  previous.reset();

  select_sidebar_row(state);
  refresh_page_header(state);
  // A route to a section ("hardware#network") leaves the focus to the page, which
  // scrolls to that section; focusing its first control would scroll back up.
  const bool to_section = route.kind == Route::Kind::Vm && route.tab.find('#') != std::string::npos;
  if (focus == Focus::ToPage && !to_section) focus_page(state);

  const bool folded = leaflet_is_folded(state);
  const bool inner = route.kind == Route::Kind::Vm || route.kind == Route::Kind::NewVm;
  state.back_button->set_visible(inner || folded);
  if (folded) adw::leaflet_set_visible_child(*state.leaflet, *state.content_pane);
}

}  // namespace

PageShellPtr page_shell(AppState& state) {
  // One shell per state, made when a page first asks.
  if (!state.page_shell) state.page_shell = std::make_shared<AppPageShell>(state.weak_from_this());
  return state.page_shell;
}

PageContext page_context(AppState& state) { return {state.model, page_shell(state)}; }

void show_view(AppState& state, Route route) { show_view_and_notice(state, std::move(route), std::nullopt); }

void show_view_from_sidebar(AppState& state, Route route) {
  show_view_and_notice(state, std::move(route), std::nullopt, Focus::Stays);
}

void show_view_again(AppState& state) {
  show_view_and_notice(state, current_route(state), std::nullopt, Focus::Stays);
}

void show_view_with_notice(AppState& state, Route route, ViewNotice notice) {
  show_view_and_notice(state, std::move(route), std::move(notice));
}

Route current_route(const AppState& state) { return state.route.get(); }

void open_vm_tab(AppState& state, const std::string& id, const std::string& tab) {
  show_view(state, Route::vm(id, tab));
}

void open_vm_tab(AppState& state, const std::string& id, const std::string& tab, ViewNotice notice) {
  show_view_with_notice(state, Route::vm(id, tab), std::move(notice));
}

void follow_vm_tab(AppState& state, const std::string& id, const std::string& visible_tab) {
  auto route = state.route.write();
  if (route->kind == Route::Kind::Vm && route->id == id) route->tab = visible_tab;
}

void refresh_current_page(AppState& state) {
  auto page = state.current_page.read();
  if (*page) (*page)->update();
}

void refresh_page_header(AppState& state) {
  PagePtr page = state.current_page.get();
  if (!page) return;
  adw::window_title_set_title(*state.page_title, page->title());
  adw::window_title_set_subtitle(*state.page_title, page->subtitle());
  std::vector<Gtk::Widget*> widgets;
  for (Gtk::Widget* widget : page->header_widgets())
    if (widget) widgets.push_back(widget);
  // A page that hands back the widgets already shown keeps them in place: re-adding
  // them would close an open menu and drop a keyboard press that is under way.
  std::vector<Gtk::Widget*> shown;
  for (Gtk::Widget* w = state.header_end->get_first_child(); w; w = w->get_next_sibling()) shown.push_back(w);
  if (widgets == shown) return;
  remove_all_children(*state.header_end);
  for (Gtk::Widget* widget : widgets) state.header_end->append(*widget);
}

}  // namespace cv
