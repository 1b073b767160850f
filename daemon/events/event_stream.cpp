#include "events/event_stream.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "events/event_hub.hpp"
#include "http/route.hpp"
#include "core/test_seams.hpp"
#include "http/websocket_stream.hpp"

namespace cvd {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueLimit = 1024 * 1024;

// A positive whole number of milliseconds from the environment, else `fallback`.
class EventSession : public EventListener, public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(std::unique_ptr<AcceptedWebSocket> ws, EventHub& hub, EventStreamTiming timing)
      : ws_(std::move(ws)),
        hub_(hub),
        timing_(timing),
        ping_timer_(ws_->ws.get_executor()),
        silence_timer_(ws_->ws.get_executor()) {}

  void start() {
    asio::dispatch(ws_->ws.get_executor(), [self = shared_from_this()] { self->on_start(); });
  }

  void deliver(std::shared_ptr<const std::string> message) override {
    asio::post(ws_->ws.get_executor(), [self = shared_from_this(), message = std::move(message)] {
      self->enqueue(message);
    });
  }

  void close(unsigned short code) override {
    asio::post(ws_->ws.get_executor(), [self = shared_from_this(), code] { self->begin_close(code); });
  }

 private:
  void on_start() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    // Beast's idle timer is armed once per read and a pong does not re-arm it, so a
    // client that only answers pings would be dropped after one limit. Silence is
    // measured here instead: any frame from the client, pongs included, counts.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->ws.set_option(t);
    ws_->ws.text(true);
    ws_->ws.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = Clock::now(); });
    heard_ = Clock::now();
    // Register first: messages published while the burst is built arrive after it
    // (they are posted to this strand), so nothing falls between the two.
    hub_.add_listener(shared_from_this());
    for (auto& m : hub_.first_burst()) enqueue(std::make_shared<const std::string>(std::move(m)));
    read();
    schedule_ping();
    watch_silence();
  }

  void enqueue(std::shared_ptr<const std::string> message) {
    if (closing_) return;
    // Behind = a megabyte already waiting. A single large message (a scan's result)
    // still goes to a client that keeps up.
    if (queued_bytes_ >= kQueueLimit) {
      log_warn("http", "an event stream fell behind; closing it");
      return begin_close(websocket::close_code::policy_error);
    }
    queued_bytes_ += message->size();
    queue_.push_back(std::move(message));
    write();
  }

  void write() {
    if (writing_ || queue_.empty() || closing_) return;
    writing_ = true;
    ws_->ws.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (ec || self->finished_) return self->finish();
                          self->queued_bytes_ -= self->queue_.front()->size();
                          self->queue_.pop_front();
                          self->write();
                        });
  }

  void read() {
    ws_->ws.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->heard_ = Clock::now();
      self->buffer_.clear();  // what the client sends is ignored
      self->read();
    });
  }

  void schedule_ping() {
    ping_timer_.expires_after(timing_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || self->finished_) return;
      self->ws_->ws.async_ping({}, [self](beast::error_code e) {
        if (e) return self->finish();
        self->schedule_ping();
      });
    });
  }

  // Wakes when the limit would be reached since the client was last heard from;
  // drops the connection if it has stayed silent that long, else waits on.
  void watch_silence() {
    silence_timer_.expires_at(heard_ + timing_.silence_limit);
    silence_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      if (Clock::now() < self->heard_ + self->timing_.silence_limit) return self->watch_silence();
      log_info("http", "an event stream's client went silent; dropping it");
      self->finish();
    });
  }

  void begin_close(unsigned short code) {
    if (closing_ || finished_) return;
    closing_ = true;
    hub_.remove_listener(this);
    ping_timer_.cancel();
    ws_->ws.async_close(websocket::close_reason(code), [self = shared_from_this()](beast::error_code) {
      self->finish();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    hub_.remove_listener(this);
    ping_timer_.cancel();
    silence_timer_.cancel();
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_->ws).socket().close(ignored);
  }

  std::unique_ptr<AcceptedWebSocket> ws_;
  EventHub& hub_;
  const EventStreamTiming timing_;
  asio::steady_timer ping_timer_;
  asio::steady_timer silence_timer_;
  Clock::time_point heard_{};  // when the client last sent a frame
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};
}  // namespace

EventStreamTiming EventStreamTiming::engine_timing() {
  EventStreamTiming timing;
  timing.ping_interval = test_seams().events_ping.value_or(timing.ping_interval);
  timing.silence_limit = test_seams().events_silence.value_or(timing.silence_limit);
  return timing;
}

void register_event_stream(Router& router, EventHub& hub, EventStreamTiming timing) {
  router.add_websocket("api/events", [&hub, timing](const Request&) {
    return UpgradeDecision::accept([&hub, timing](std::unique_ptr<AcceptedWebSocket> ws) {
      std::make_shared<EventSession>(std::move(ws), hub, timing)->start();
    });
  });
}

}  // namespace cvd
