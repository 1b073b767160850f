#pragma once
// Helpers of the page tests that drive the real window: waiting on a slow first
// connection, light and dark screenshots, scrolling a page to its end.

#include "pages/app_harness.hpp"

namespace cvtest {

// The harness waits 30 s for the machine list; on a loaded machine the first
// connection can take longer, so wait on.
inline bool connected(AppHarness& h) {
  if (h.ready()) return true;
  return pump_until(library_settled, 120s);
}

// "{name}-light.png" and "{name}-dark.png" of the window; light again afterwards.
inline void light_and_dark_screenshots(Gtk::Window& window, const std::string& name) {
  for (bool dark : {false, true}) {
    show_color_scheme(dark);
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, name + (dark ? "-dark" : "-light")).empty());
  }
  show_color_scheme(false);
}

// Scrolls the page that holds `inside` to its end, once it has been laid out.
inline void scroll_to_end(Gtk::Widget& inside) {
  Gtk::Widget* w = &inside;
  while (w && !dynamic_cast<Gtk::ScrolledWindow*>(w)) w = w->get_parent();
  auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(w);
  if (!scrolled) return;
  wait_frames(*scrolled);
  auto adjustment = scrolled->get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
}

}  // namespace cvtest
