#pragma once
// The engine-event thread: keeps "api/events" open, turns messages into
// AppEvent values, reconnects after a loss and follows a new engine.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "engine/client/app_event.hpp"
#include "engine/client/engine_client.hpp"

namespace cv {

namespace detail {
struct StopState;
}

// Shared by the application state and the event thread; only ever set to true.
// Setting it also wakes the thread: its pause ends and its socket is shut down.
class EventStopFlag {
 public:
  EventStopFlag();
  void set();
  bool is_set() const;
  // Waits up to `d`; returns early once the flag is set.
  void wait_for(std::chrono::milliseconds d) const;
  detail::StopState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::StopState> state_;
};

struct EventStreamSettings {
  std::chrono::milliseconds reconnect_pause{1500};
  // Run when the stream is lost and engine.json names no running engine: the
  // find-or-start of the launch. Empty: wait for an engine someone else starts.
  std::function<Result<EngineClient, std::string>()> find_or_start = nullptr;
  // Failed runs of find_or_start, one per reconnect pause, before EngineStartFailed.
  int start_tries = 3;
};

// The thread's body; returns when the flag is seen set or a send fails.
void run_event_stream(EngineClient client, AppEventSender sender, EventStopFlag stop,
                      EventStreamSettings settings = {});

// The thread itself. Destroying it (or stop_and_join) sets the flag, shuts the
// socket down and joins, so nothing of ours runs during static destruction.
class EventStreamThread {
 public:
  EventStreamThread() = default;
  EventStreamThread(EngineClient client, AppEventSender sender, EventStopFlag stop,
                    EventStreamSettings settings = {});
  EventStreamThread(EventStreamThread&&) noexcept;
  EventStreamThread& operator=(EventStreamThread&&) noexcept;
  ~EventStreamThread();
  void stop_and_join();

 private:
  std::optional<EventStopFlag> stop_;
  std::thread thread_;
};

}  // namespace cv
