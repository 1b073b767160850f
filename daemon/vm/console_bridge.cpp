#include "vm/console_bridge.hpp"

#include "http/websocket_stream.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

namespace cvd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Each socket read becomes one message of at most 64 KiB. Per direction one read and one
// write may be outstanding, over two buffers: the next read fills one while the other is
// written, and a direction whose two buffers are busy reads nothing more, which bounds a
// viewer's memory.
constexpr std::size_t kChunk = 64 * 1024;
// QEMU listens with a backlog of one: viewers opening together find it full until QEMU's
// main loop takes the ones before.
constexpr auto kConnectPatience = std::chrono::seconds(1);
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

// Which of a direction's two buffers is read into, written from, or filled and waiting.
struct Relay {
  int reading = -1;  // buffer being filled, or -1
  int writing = -1;  // buffer being written, or -1
  int waiting = -1;  // buffer filled while the other was written, or -1
  bool ended = false;  // the source ended: close once what was read is written
  static int other(int i) { return 1 - i; }
};

// Everything runs on the WebSocket's executor, one thread: no strand or lock is needed,
// and no step hands over to another thread.
class Bridge : public ConsoleViewer, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(WsStream ws, std::string path, std::shared_ptr<void> place)
      : ws_(std::move(ws)), vnc_(ws_.get_executor()), retry_(ws_.get_executor()), path_(std::move(path)),
        place_(std::move(place)) {}

  void start() {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] { self->connect(); });
  }

  void end(unsigned short code, std::string reason) override {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self, code, reason = std::move(reason)] { self->close_client(code, reason); });
  }

 private:
  void connect() {
    boost::system::error_code ignored;
    ws_.next_layer().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(16 * 1024 * 1024);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    connect_deadline_ = std::chrono::steady_clock::now() + kConnectPatience;
    connect_vnc();
  }

  // A unix socket connects or fails at once, so the connect is made here directly:
  // Asio would take EAGAIN (backlog full) for "in progress" and report a connection.
  void connect_vnc() {
    if (closed_) return;
    boost::system::error_code ec;
    if (vnc_.is_open()) vnc_.close(ec);
    vnc_.open(asio::local::stream_protocol(), ec);
    if (!ec) vnc_.non_blocking(true, ec);
    const asio::local::stream_protocol::endpoint ep(path_);
    if (!ec && ::connect(vnc_.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      read_vnc(0);
      read_client(0);
      return;
    }
    const bool busy = !ec && (errno == EAGAIN || errno == EINTR);
    if (!busy || std::chrono::steady_clock::now() >= connect_deadline_)
      return close_client(1000, "The virtual machine stopped.");
    retry_.expires_after(kConnectRetry);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (!e) self->connect_vnc();
    });
  }

  // ---- QEMU to the viewer ----------------------------------------------------------

  void read_vnc(int i) {
    down_.reading = i;
    vnc_.async_read_some(asio::buffer(to_client_[i]), [self = shared_from_this(), i](boost::system::error_code ec,
                                                                                      std::size_t n) {
      self->down_.reading = -1;
      if (ec) {
        self->down_.ended = true;
        if (self->down_.writing < 0) self->close_client(1000, "The virtual machine stopped.");
        return;
      }
      self->to_client_size_[i] = n;
      if (self->down_.writing >= 0) {
        self->down_.waiting = i;  // both buffers busy: no read until a write is done
        return;
      }
      self->write_client(i);
      self->read_vnc(Relay::other(i));
    });
  }

  void write_client(int i) {
    if (closed_) return;
    down_.writing = i;
    ws_.async_write(asio::buffer(to_client_[i].data(), to_client_size_[i]),
                    [self = shared_from_this(), i](boost::system::error_code ec, std::size_t) {
                      Relay& d = self->down_;
                      d.writing = -1;
                      if (self->pending_close_) {
                        auto [code, reason] = *self->pending_close_;
                        return self->close_client(code, reason);
                      }
                      if (ec) return self->close_vnc();
                      if (d.waiting >= 0) {
                        const int next = d.waiting;
                        d.waiting = -1;
                        self->write_client(next);
                        if (!d.ended) self->read_vnc(i);
                        return;
                      }
                      if (d.ended) self->close_client(1000, "The virtual machine stopped.");
                    });
  }

  // ---- the viewer to QEMU ------------------------------------------------------------

  void read_client(int i) {
    up_.reading = i;
    ws_.async_read(from_client_[i], [self = shared_from_this(), i](boost::system::error_code ec, std::size_t) {
      Relay& u = self->up_;
      u.reading = -1;
      if (ec) return self->close_vnc();
      if (self->ws_.got_text()) {  // text frames carry nothing for QEMU
        self->from_client_[i].consume(self->from_client_[i].size());
        return self->read_client(i);
      }
      if (u.writing >= 0) {
        u.waiting = i;
        return;
      }
      self->write_vnc(i);
      self->read_client(Relay::other(i));
    });
  }

  void write_vnc(int i) {
    up_.writing = i;
    asio::async_write(vnc_, from_client_[i].data(), [self = shared_from_this(), i](boost::system::error_code ec,
                                                                                   std::size_t) {
      Relay& u = self->up_;
      u.writing = -1;
      self->from_client_[i].consume(self->from_client_[i].size());
      if (ec) return self->close_client(1000, "The virtual machine stopped.");
      if (u.waiting >= 0) {
        const int next = u.waiting;
        u.waiting = -1;
        self->write_vnc(next);
        self->read_client(i);
      }
    });
  }

  void close_vnc() {
    boost::system::error_code ignored;
    retry_.cancel();
    vnc_.close(ignored);
  }

  void close_client(unsigned short code, std::string reason) {
    close_vnc();
    if (closed_) return;
    // A close frame must not overlap a data frame being written.
    if (down_.writing >= 0) {
      pending_close_.emplace(code, std::move(reason));
      return;
    }
    closed_ = true;
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self](boost::system::error_code) {});
  }

  WsStream ws_;
  asio::local::stream_protocol::socket vnc_;
  asio::steady_timer retry_;
  std::chrono::steady_clock::time_point connect_deadline_;
  std::string path_;
  std::shared_ptr<void> place_;
  std::array<std::array<char, kChunk>, 2> to_client_{};
  std::array<std::size_t, 2> to_client_size_{};
  std::array<beast::flat_buffer, 2> from_client_;
  Relay down_, up_;
  bool closed_ = false;
  std::optional<std::pair<unsigned short, std::string>> pending_close_;
};

}  // namespace

std::shared_ptr<ConsoleViewer> open_console_bridge(std::unique_ptr<AcceptedWebSocket> ws, std::string vnc_socket,
                                                   std::shared_ptr<void> place) {
  auto bridge = std::make_shared<Bridge>(std::move(ws->ws), std::move(vnc_socket), std::move(place));
  bridge->start();
  return bridge;
}

}  // namespace cvd
