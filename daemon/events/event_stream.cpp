#include "events/event_stream.hpp"

#include <deque>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "events/event_hub.hpp"
#include "http/route.hpp"
#include "http/websocket_stream.hpp"

namespace cvd {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t kQueueLimit = 1024 * 1024;
constexpr auto kPingInterval = std::chrono::seconds(20);
constexpr auto kSilenceLimit = std::chrono::seconds(60);

class EventSession : public EventListener, public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(std::unique_ptr<AcceptedWebSocket> ws, EventHub& hub)
      : ws_(std::move(ws)), hub_(hub), ping_timer_(ws_->ws.get_executor()) {}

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
    t.idle_timeout = kSilenceLimit;  // any frame from the client, pongs included, counts
    t.keep_alive_pings = false;      // our own pings keep the 20 s rhythm
    ws_->ws.set_option(t);
    ws_->ws.text(true);
    // Register first: messages published while the burst is built arrive after it
    // (they are posted to this strand), so nothing falls between the two.
    hub_.add_listener(shared_from_this());
    for (auto& m : hub_.first_burst()) enqueue(std::make_shared<const std::string>(std::move(m)));
    read();
    schedule_ping();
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
      self->buffer_.clear();  // what the client sends is ignored
      self->read();
    });
  }

  void schedule_ping() {
    ping_timer_.expires_after(kPingInterval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || self->finished_) return;
      self->ws_->ws.async_ping({}, [self](beast::error_code e) {
        if (e) return self->finish();
        self->schedule_ping();
      });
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
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_->ws).socket().close(ignored);
  }

  std::unique_ptr<AcceptedWebSocket> ws_;
  EventHub& hub_;
  asio::steady_timer ping_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};
}  // namespace

void register_event_stream(Router& router, EventHub& hub) {
  router.add_websocket("api/events", [&hub](const Request&) {
    return UpgradeDecision::accept([&hub](std::unique_ptr<AcceptedWebSocket> ws) {
      std::make_shared<EventSession>(std::move(ws), hub)->start();
    });
  });
}

}  // namespace cvd
