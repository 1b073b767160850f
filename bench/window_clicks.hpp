#pragma once
// Clicking the real program's window where a label shows a text, as a user does:
// the frame probe says where the label is, the X test extension moves the pointer
// there and clicks.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "real_program.hpp"
#include "support/x_input.hpp"

namespace cvbench {

// Clicks the middle of the first label showing `text`; false when none shows.
inline bool click_text(RealApp& app, XInput& x, const std::string& text) {
  auto at = app.where(text, std::chrono::seconds(60));
  if (!at) {
    std::fprintf(stderr, "no \"%s\" on the screen\n", text.c_str());
    return false;
  }
  if (std::getenv("CVBENCH_VERBOSE"))
    std::fprintf(stderr, "click \"%s\" at %d,%d (%dx%d)\n", text.c_str(), at->x, at->y, at->width, at->height);
  x.click(at->x + at->width / 2, at->y + at->height / 2);
  return true;
}

// Clicks `text` until `done` holds (polled for a few seconds after each click): a click
// that comes while the window is busy moving between pages can be lost, and the way
// there is not what a benchmark times.
inline bool click_until(RealApp& app, XInput& x, const std::string& text, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!click_text(app, x, text)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "clicking \"%s\" did not do it; again\n", text.c_str());
  }
  return false;
}

// Clicks `text` until the window shows `sign`, then waits for it to be still.
inline bool navigate(RealApp& app, XInput& x, const std::string& text, const std::string& sign) {
  // Asked before each click: a page that shows at once paints no second frame.
  long long asked = app.ask("watch " + sign);
  const bool shown = click_until(app, x, text, [&] {
    for (const auto& l : app.probe())
      if (l.kind == "seen" && l.at >= asked && l.text == sign) return true;
    return false;
  });
  return shown && app.wait_still(std::chrono::milliseconds(500), std::chrono::seconds(60)) != 0;
}

}  // namespace cvbench
