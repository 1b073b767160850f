#pragma once
// One console thread started against a test server, with its events collected
// and waits on them that have deadlines.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vnc/vnc_thread.hpp"

namespace cvtest {

using namespace std::chrono_literals;

// Console threads are joined when the program's tests are done, as the application
// joins them at quit: a thread left to the end of the process is a leak.
struct JoinConsoleThreads : ::testing::Environment {
  void TearDown() override { cv::stop_console_threads(); }
};
inline ::testing::Environment* const kJoinConsoleThreads =
    ::testing::AddGlobalTestEnvironment(new JoinConsoleThreads);

class ConsoleRun {
 public:
  ConsoleRun() : framebuffer(std::make_shared<cv::SharedFramebuffer>()), shared_(std::make_shared<Shared>()) {}
  // Lets go of the thread and waits for its last event.
  ~ConsoleRun() {
    if (!queue) return;
    queue.reset();
    wait_for<cv::ConsoleError>();
  }

  void start(const std::string& base_url, const std::string& path = "api/vms/box/vnc",
             const std::string& token = "test-token") {
    queue.emplace(cv::make_input_queue());
    cv::ConsoleStart start{cv::EngineClient(base_url, token), path, framebuffer, queue->receiver,
                           [shared = shared_](cv::ConsoleEvent e) {
                             std::lock_guard lock(shared->mutex);
                             shared->events.push_back(std::move(e));
                             shared->changed.notify_all();
                           }};
    cv::start_vnc_thread(std::move(start), queue->stopper);
  }

  // Waits until `pred` holds over the events so far.
  bool wait(const std::function<bool(const std::vector<cv::ConsoleEvent>&)>& pred,
            std::chrono::milliseconds deadline = 30s) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, deadline, [&] { return pred(shared_->events); });
  }

  template <typename E>
  std::optional<E> wait_for(std::chrono::milliseconds deadline = 30s) {
    std::optional<E> found;
    wait(
        [&](const std::vector<cv::ConsoleEvent>& events) {
          for (const auto& e : events)
            if (const auto* p = std::get_if<E>(&e)) {
              found = *p;
              return true;
            }
          return false;
        },
        deadline);
    return found;
  }

  std::vector<cv::ConsoleEvent> events() {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }

  // The framebuffer's size and the pixel at (x, y) as blue, green, red, alpha.
  std::pair<std::size_t, std::size_t> size() {
    std::lock_guard lock(framebuffer->mutex);
    return {framebuffer->width, framebuffer->height};
  }
  std::string pixel(std::size_t x, std::size_t y) {
    std::lock_guard lock(framebuffer->mutex);
    if (x >= framebuffer->width || y >= framebuffer->height) return {};
    const auto* p = framebuffer->pixels.data() + (y * framebuffer->width + x) * 4;
    return std::string(reinterpret_cast<const char*>(p), 4);
  }

  std::shared_ptr<cv::SharedFramebuffer> framebuffer;
  std::optional<cv::InputQueue> queue;

 private:
  // Shared with the thread's sink, which may outlive a failed test.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<cv::ConsoleEvent> events;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace cvtest
