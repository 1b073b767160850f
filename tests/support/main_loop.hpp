#pragma once
// Runs the default GLib main context until a condition holds or time is up: the one
// wait every test that needs the main loop uses.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace cvtest {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Dispatch what is ready; when nothing is, give the worker threads a moment.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps the main loop running for `duration` (lets a window lay itself out, or shows
// that something does not happen).
inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

}  // namespace cvtest
