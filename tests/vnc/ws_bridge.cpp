/*
 * Accepts TCP connections on a loopback port, starts a thread for each, and ends each one by
 * holding it silent, refusing it over HTTP, or upgrading it to a WebSocket for a script or a unix
 * socket. The request is read as plain HTTP first, so its target and headers are recorded under a
 * mutex whichever way the connection then goes. After an upgrade, a connection is driven by an
 * io_context of its own, run on its worker thread. Teardown depends on order: accepting stops
 * first, then open connections are shut down, then the workers are joined.
 */
#include "ws_bridge.hpp"

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace cvtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Ws = websocket::stream<tcp::socket>;

class ScriptPeer final : public WsPeer {
 public:
  explicit ScriptPeer(Ws& ws) : ws_(ws) {}

  void send(const std::string& bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(bytes), ec);
  }

  // Message boundaries don't matter here: after messages of 5 and 7 bytes, read(8) returns the
  // first 8 and leaves 4 in buffer_ for the next call. On a timeout the bytes gathered so far stay
  // buffered too.
  std::optional<std::string> read(std::size_t n, std::chrono::milliseconds deadline) override {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.size() < n) {
      auto message = read_message(end);
      if (!message) return std::nullopt;
      buffer_ += *message;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // Discards messages until a read fails; a timeout or a connection cut without a close frame
  // gives false.
  bool wait_closed(std::chrono::milliseconds deadline) override {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (read_message(end)) {
    }
    return last_error_ == websocket::error::closed;
  }

  void drop() override {
    beast::error_code ignored;
    // Shutdown acts on the connection itself, so the client sees it end although the accepted
    // socket still holds another descriptor for it.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  // One message, waiting on the socket with poll so that a deadline holds.
  std::optional<std::string> read_message(std::chrono::steady_clock::time_point end) {
    if (!ws_.next_layer().is_open()) return std::nullopt;
    beast::flat_buffer buffer;
    auto& io = static_cast<net::io_context&>(ws_.get_executor().context());
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that has run out of work stays stopped, so without a restart the next run
    // would return at once.
    io.restart();
    io.run_until(end);
    if (!result) {
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      // The cancelled read still refers to the local buffer and result, so its handler has to run
      // before this function returns.
      io.restart();
      io.run();
      last_error_ = net::error::timed_out;
      return std::nullopt;
    }
    if (*result) {
      last_error_ = *result;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  Ws& ws_;
  std::string buffer_;
  beast::error_code last_error_;
};

// Carries bytes both ways between the WebSocket and the unix socket until either ends.
void bridge(Ws& ws, const std::string& path) {
  auto& io = static_cast<net::io_context&>(ws.get_executor().context());
  net::local::stream_protocol::socket rfb(io);
  beast::error_code ec;
  rfb.connect(net::local::stream_protocol::endpoint(path), ec);
  if (ec) return;
  beast::flat_buffer from_client;
  std::vector<char> from_server(64 * 1024);
  std::function<void()> read_client, read_server;
  // Closing both sockets makes the operation pending in the other direction fail as well, which
  // leaves io.run() without work and lets bridge() return.
  auto stop = [&] {
    beast::error_code ignored;
    rfb.close(ignored);
    ws.next_layer().close(ignored);
  };
  read_client = [&] {
    ws.async_read(from_client, [&](beast::error_code e, std::size_t) {
      if (e) return stop();
      net::write(rfb, from_client.data(), e);
      from_client.consume(from_client.size());
      if (e) return stop();
      read_client();
    });
  };
  // The next read starts only once the write has finished, because both use from_server. Each
  // read, up to 65536 bytes, becomes one binary message.
  read_server = [&] {
    rfb.async_read_some(net::buffer(from_server), [&](beast::error_code e, std::size_t n) {
      if (e) return stop();
      ws.binary(true);
      ws.async_write(net::buffer(from_server.data(), n), [&](beast::error_code we, std::size_t) {
        if (we) return stop();
        read_server();
      });
    });
  };
  read_client();
  read_server();
  io.restart();
  io.run();
}

}  // namespace

// Shared by the WsBridge, its accept thread and its workers. The mutex guards the recorded request
// fields, `workers` and `open`; options and port are set before the accept thread starts and are
// read without it.
struct WsBridge::Impl {
  WsBridgeOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<tcp::socket>> open;
  std::string target, authorization, subprotocol;
  unsigned short port = 0;

  void serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::request<http::string_body> req;
    http::read(*sock, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      target = std::string(req.target());
      authorization = std::string(req[http::field::authorization]);
      subprotocol = std::string(req[http::field::sec_websocket_protocol]);
    }
    // Checks `stopping` every 20 ms so that the destructor's join can finish.
    if (options.silent) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (options.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(*options.refuse_status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = options.refuse_body;
      res.prepare_payload();
      http::write(*sock, res, ec);
      return;
    }
    // The upgrade runs on a socket of this connection's own io_context.
    net::io_context io;
    Ws ws(io);
    // Duplicating the descriptor lets this io_context drive the connection while the original
    // stays in `open`, where the destructor can shut it down and so wake a blocked read here.
    ws.next_layer().assign(tcp::v4(), ::dup(sock->native_handle()), ec);
    if (ec) return;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "binary"); }));
    ws.accept(req, ec);
    if (ec) return;
    // A script takes precedence over a unix socket; with neither, the connection is closed right
    // after the upgrade.
    if (options.script) {
      ScriptPeer peer(ws);
      options.script(peer);
    } else if (!options.unix_socket.empty()) {
      bridge(ws, options.unix_socket);
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  }
};

WsBridge::WsBridge(WsBridgeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Port 0 has the system pick a free port, which is read back below for base_url().
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_, this] {
    while (!impl->stopping) {
      auto sock = std::make_shared<tcp::socket>(impl->ioc);
      beast::error_code ec;
      impl->acceptor.accept(*sock, ec);
      // Checked before counting, so the destructor's own wake-up connection doesn't show in
      // connections().
      if (ec || impl->stopping) break;
      ++connections_;
      std::lock_guard lock(impl->mutex);
      impl->open.push_back(sock);
      impl->workers.emplace_back([impl, sock] { impl->serve(sock); });
    }
  });
}

WsBridge::~WsBridge() {
  impl_->stopping = true;
  beast::error_code ignored;
  {
    // Wakes the blocked accept, which then sees `stopping`.
    tcp::socket poke(impl_->ioc);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), impl_->port), ignored);
  }
  // Once this thread has ended, no more sockets or workers can be added behind the steps below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ignored);
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->open) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  // Joined outside the lock, since a worker may still need the mutex to record its request.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string WsBridge::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string WsBridge::last_target() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->target;
}
std::string WsBridge::last_authorization() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorization;
}
std::string WsBridge::last_subprotocol() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subprotocol;
}

}  // namespace cvtest
