#pragma once
// The view changes the shell makes besides show_view (router.cpp).

#include "shell/app_state.hpp"
#include "shell/route.hpp"

namespace cv {

// show_view for a sidebar row the user picked: the keyboard focus stays in the
// sidebar, as it does in the desktop's own applications.
void show_view_from_sidebar(AppState& state, Route route);

// Builds the current route's page afresh where the keyboard focus is (a new
// engine took over: what the page loaded is read again).
void show_view_again(AppState& state);

}  // namespace cv
