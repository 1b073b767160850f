#pragma once
// The pixels of one console connection, shared between its thread (which
// writes the server's updates) and the main thread (which copies frames out).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cv {

struct SharedFramebuffer {
  std::mutex mutex;
  // Behind the mutex: width x height pixels of 4 bytes, blue, green, red, alpha
  // (alpha always 255, so the bytes can go to the toolkit as they are).
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
  // Behind the mutex: the rows [dirty_top, dirty_bottom) hold pixels the main
  // thread has not taken yet, so a frame copies and repaints only those.
  std::size_t dirty_top = 0;
  std::size_t dirty_bottom = 0;
  // Set by the console thread when it announces an update, cleared by the main
  // thread when it takes the frame: at most one announcement is undelivered.
  std::atomic<bool> frame_pending{false};

  // Adds rows [top, bottom) to the changed rows; called with the mutex held.
  void mark_dirty(std::size_t top, std::size_t bottom) {
    if (top >= bottom) return;
    if (dirty_top >= dirty_bottom) {
      dirty_top = top;
      dirty_bottom = bottom;
      return;
    }
    dirty_top = top < dirty_top ? top : dirty_top;
    dirty_bottom = bottom > dirty_bottom ? bottom : dirty_bottom;
  }
};

}  // namespace cv
