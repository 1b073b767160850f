#pragma once
// The view router: show_view is the only operation that changes the view.

#include <string>

#include "shell/app_state.hpp"
#include "shell/page_context.hpp"
#include "shell/route.hpp"

namespace cv {

// Builds a fresh page for the route (also when it equals the current route),
// replaces the previous page, then updates the sidebar selection, the content
// header and the Back button. Called while the current page is borrowed (from a
// page's update, job handler or back), it runs from an idle callback instead.
void show_view(AppState& state, Route route);

// show_view, then the notice above the new page.
void show_view_with_notice(AppState& state, Route route, ViewNotice notice);
// A copy of the current route.
Route current_route(const AppState& state);
// show_view(Vm { id, tab }).
void open_vm_tab(AppState& state, const std::string& id, const std::string& tab);
void open_vm_tab(AppState& state, const std::string& id, const std::string& tab, ViewNotice notice);

// The machine page calls this from its tab stack's "notify::visible-child-name"
// handler (after its own tab and summary refresh): when the current route is
// that machine's, its tab becomes the visible one, so the route names the tab
// on screen.
void follow_vm_tab(AppState& state, const std::string& id, const std::string& visible_tab);

// The shell pages are handed: show, show_with_notice and the rest on this state.
PageShellPtr page_shell(AppState& state);
// The model and that shell, for a page's builder.
PageContext page_context(AppState& state);

// Runs the current page's update() (with the page borrowed for reading).
void refresh_current_page(AppState& state);
// Rewrites the content header (title, subtitle, header widgets) from the page.
void refresh_page_header(AppState& state);

}  // namespace cv
