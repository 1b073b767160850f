#pragma once
// Runs the default GLib main context until a condition holds or time is up: the one
// wait every test that needs the main loop uses.

#include <glib.h>

#include <chrono>
#include <functional>

namespace cvtest {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick wakes the blocking iteration, so a condition a worker thread sets without
  // waking the loop is still seen within a few milliseconds. It comes after every
  // other source: a condition that takes longer to look at than the tick's period
  // would otherwise find it due at each turn, and the loop would run nothing else
  // (the frame clock and idle callbacks starved).
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// Keeps the main loop running for `duration` (lets a window lay itself out, or shows
// that something does not happen).
inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

}  // namespace cvtest
