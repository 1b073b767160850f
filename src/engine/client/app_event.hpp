#pragma once
// What the engine-event thread tells the main loop, and the channel it uses.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "engine/client/engine_client.hpp"
#include "engine/records/job.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {

struct VmUpdated {
  VmSummary vm;
};
struct VmRemoved {
  std::string id;
};
struct JobUpdated {
  Job job;
};
struct EngineConnected {
  bool connected = false;
};
struct EngineChanged {
  EngineClient client;
};
// The engine went away and starting one again failed: why, for the banner.
struct EngineStartFailed {
  std::string message;
};

using AppEvent = std::variant<VmUpdated, VmRemoved, JobUpdated, EngineConnected, EngineChanged, EngineStartFailed>;

namespace detail {
struct AppEventQueue;
}

// The sending end; copies share one channel. Any thread.
class AppEventSender {
 public:
  explicit AppEventSender(std::shared_ptr<detail::AppEventQueue> q);
  AppEventSender(const AppEventSender&);
  AppEventSender& operator=(const AppEventSender&);
  AppEventSender(AppEventSender&&) noexcept;
  AppEventSender& operator=(AppEventSender&&) noexcept;
  ~AppEventSender();
  // Never waits; false once the receiver is gone.
  bool send(AppEvent event);

 private:
  std::shared_ptr<detail::AppEventQueue> q_;
};

// The receiving end, on the main context of the thread that made the channel.
class AppEventReceiver {
 public:
  explicit AppEventReceiver(std::shared_ptr<detail::AppEventQueue> q);
  AppEventReceiver(AppEventReceiver&&) noexcept;
  AppEventReceiver& operator=(AppEventReceiver&&) noexcept;
  ~AppEventReceiver();  // later sends fail

  // Events are handed to `on_event` one at a time, in order, from the main
  // loop; `on_closed` runs once after the last sender is gone and all is drained.
  void attach(std::function<void(AppEvent)> on_event, std::function<void()> on_closed = {});

 private:
  std::shared_ptr<detail::AppEventQueue> q_;
};

struct AppEventChannel {
  AppEventSender sender;
  AppEventReceiver receiver;
};
// Unbounded, multi-producer; delivered on the calling thread's default main context.
AppEventChannel make_app_event_channel();

}  // namespace cv
