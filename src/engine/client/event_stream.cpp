/*
 * Follows the engine's events over a WebSocket and passes them on as AppEvent values until it is
 * stopped or the receiver is gone. run_event_stream connects and lets follow read messages; after
 * a loss it pauses, looks for a live engine and either retries the current one or switches to
 * another. EventStopFlag copies share one StopState, through which another thread can end the
 * pause or shut down the open socket. EventStreamThread ties that flag to the thread and joins it.
 */
#include "engine/client/event_stream.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/client/discovery.hpp"
#include "engine/client/reply_json.hpp"
#include "engine/client/websocket.hpp"
#include "engine/records/json_members.hpp"

namespace cv {
namespace detail {

// `mutex` guards `active` and pairs with `wake`; `set` is atomic so that is_set can read it
// without locking.
struct StopState {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::condition_variable wake;
  WsConnection* active = nullptr;  // the stream's open connection, if any
};

}  // namespace detail

EventStopFlag::EventStopFlag() : state_(std::make_shared<detail::StopState>()) {}

void EventStopFlag::set() {
  // Stored before the lock is taken: a connection registered earlier is shut down here, and one
  // registered later sees the flag in ActiveConnection's constructor. Taking the lock before
  // notifying also means wait_for cannot miss the wake-up between its test and its sleep.
  state_->set.exchange(true);
  std::lock_guard lock(state_->mutex);
  if (state_->active) state_->active->shutdown();
  state_->wake.notify_all();
}

bool EventStopFlag::is_set() const { return state_->set.load(); }

void EventStopFlag::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mutex);
  state_->wake.wait_for(lock, d, [&] { return state_->set.load(); });
}

namespace {

// Registers the open connection so that setting the flag can shut it down.
class ActiveConnection {
 public:
  ActiveConnection(detail::StopState& s, WsConnection& c) : s_(s) {
    std::lock_guard lock(s_.mutex);
    s_.active = &c;
    if (s_.set.load()) c.shutdown();
  }
  // Clears the pointer under the lock, so set() cannot reach a connection that is already
  // destroyed. The connection must therefore outlive this object, as it does in follow, where the
  // caller owns it.
  ~ActiveConnection() {
    std::lock_guard lock(s_.mutex);
    s_.active = nullptr;
  }

 private:
  detail::StopState& s_;
};

// False when the receiver is gone.
bool handle_text(const std::string& text, AppEventSender& sender) {
  // Text that does not parse, lacks a type or has an unknown one is skipped with true, so one odd
  // message does not end the stream.
  auto parsed = parse_reply_json(text);
  if (!parsed.ok()) return true;
  nlohmann::json& msg = parsed.value();
  const std::optional<std::string> type = json_text(msg, "type");
  if (!type) return true;
  const std::string& t = *type;
  if (t == "vm") {
    const auto vm = msg.find("vm");
    if (vm == msg.end()) return true;
    auto summary = vm_summary_from_value(std::move(*vm));
    if (summary.ok()) return sender.send(VmUpdated{std::move(summary).value()});
  } else if (t == "vm-removed") {
    if (std::optional<std::string> id = json_text(msg, "id")) return sender.send(VmRemoved{std::move(*id)});
  } else if (t == "job") {
    const auto job = msg.find("job");
    if (job == msg.end()) return true;
    auto read = job_from_value(std::move(*job));
    if (read.ok()) return sender.send(JobUpdated{std::move(read).value()});
  }
  return true;
}

enum class StreamEnd { Lost, Stop };

// Follows one connection until it ends; Stop when the thread must return.
StreamEnd follow(WsConnection& conn, AppEventSender& sender, const EventStopFlag& stop) {
  ActiveConnection registered(stop.state(), conn);
  bool first_text = true;
  for (;;) {
    WsReadResult r = conn.read();
    if (!r.message) return StreamEnd::Lost;
    if (r.message->kind == WsMessage::Kind::Text) {
      if (first_text) {
        // The connection is announced at the first text message rather than at the handshake, and
        // before that message's own event.
        first_text = false;
        if (!sender.send(EngineConnected{true})) return StreamEnd::Stop;
      }
      if (!handle_text(r.message->data, sender)) return StreamEnd::Stop;
    }
    if (stop.is_set()) return StreamEnd::Stop;
  }
}

}  // namespace

void run_event_stream(EngineClient client, AppEventSender sender, EventStopFlag stop,
                      EventStreamSettings settings) {
  EngineClient current = std::move(client);
  int failed_starts = 0;
  for (;;) {
    if (stop.is_set()) return;
    auto conn = engine_ws_connect(current, console_ws_url(current.base_url()) + "api/events",
                                  std::nullopt, [&stop] { return stop.is_set(); });
    if (conn.ok()) {
      if (follow(conn.value(), sender, stop) == StreamEnd::Stop) return;
    }
    if (stop.is_set()) return;
    // Sent after a failed connect as well as after a loss, so the receiver may get several in a
    // row.
    if (!sender.send(EngineConnected{false})) return;
    stop.wait_for(settings.reconnect_pause);
    if (stop.is_set()) return;
    auto handoff = read_live_handoff();
    if (!handoff) {
      // The engine is gone and nobody started another: this process brings one back.
      if (!settings.find_or_start) continue;
      Result<EngineClient, std::string> started = settings.find_or_start();
      if (stop.is_set()) return;
      if (!started.ok()) {
        // With start_tries at 3, two failures lead to another round and the third ends the thread.
        // Only a successful find_or_start resets the count.
        if (++failed_starts < settings.start_tries) continue;
        sender.send(EngineStartFailed{started.error()});
        return;
      }
      failed_starts = 0;
      // The same URL and token mean a plain reconnect, so no EngineChanged is sent.
      if (started.value().same_engine(current)) continue;
      if (!sender.send(EngineChanged{started.value()})) return;
      current = std::move(started).value();
      continue;
    }
    EngineClient candidate(handoff->url, handoff->token, current.settings());
    if (candidate.same_engine(current)) continue;
    // An engine that does not answer is not adopted; `current` stays and the next round tries
    // again.
    if (!engine_probe(candidate)) continue;
    if (!sender.send(EngineChanged{candidate})) return;
    current = std::move(candidate);
  }
}

// stop_ is declared before thread_, so it copies the flag before the thread's arguments move it
// away. Both then share one StopState.
EventStreamThread::EventStreamThread(EngineClient client, AppEventSender sender,
                                     EventStopFlag stop, EventStreamSettings settings)
    : stop_(stop),
      thread_(run_event_stream, std::move(client), std::move(sender), std::move(stop), settings) {}

EventStreamThread::EventStreamThread(EventStreamThread&& o) noexcept
    : stop_(std::move(o.stop_)), thread_(std::move(o.thread_)) {}

EventStreamThread& EventStreamThread::operator=(EventStreamThread&& o) noexcept {
  if (this != &o) {
    stop_and_join();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

EventStreamThread::~EventStreamThread() { stop_and_join(); }

// The flag must be set first, or join could wait as long as the connection lasts.
void EventStreamThread::stop_and_join() {
  if (stop_) stop_->set();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cv
