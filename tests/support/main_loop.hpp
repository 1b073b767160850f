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
  // waking the loop is still seen within a few milliseconds. It has the lowest
  // priority: GLib dispatches only the most urgent ready sources, and a tick due
  // on every iteration (a condition that takes longer than the tick to evaluate, as
  // a walk of a big widget tree does on a loaded machine) would otherwise starve the
  // frame clock and every idle, so a revealed row would never map.
  struct Tick {
    guint id = g_timeout_add_full(G_PRIORITY_LOW, 2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                  nullptr, nullptr);
    ~Tick() { g_source_remove(id); }
  } tick;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Keeps the main loop running for `duration` (lets a window lay itself out, or shows
// that something does not happen).
inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

}  // namespace cvtest
