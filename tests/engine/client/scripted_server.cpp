/*
 * Answers HTTP and WebSocket clients on loopback with blocking sockets: one thread accepts, and
 * each accepted connection gets a worker that reads a request, records it, asks the handler for a
 * reply and writes that. The `io_context` is never run; the sockets merely need one. One mutex
 * guards the recorded requests, the open sockets and the workers, which the server's threads share
 * with the test's calls. Teardown has a fixed order: end the accept thread, shut the sockets down
 * to wake blocked workers, then join them.
 */
#include "scripted_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <thread>

namespace cv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ScriptedServer::Impl {
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<SeenRequest> seen;
  // Shared with the workers, so a socket outlives its removal from this list while its worker
  // still uses it.
  std::vector<std::shared_ptr<tcp::socket>> open;
  std::vector<std::thread> workers;

  void serve(std::shared_ptr<tcp::socket> sock) {
    // Kept across requests: a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      http::read(*sock, buffer, parser, ec);
      if (ec) return;
      auto req = parser.release();
      SeenRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.body = req.body();
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      {
        // Recorded before the handler runs, so even a request that is never answered shows up in
        // `requests()`. The lock is released first, so a handler may call `requests()` itself.
        std::lock_guard lock(mutex);
        seen.push_back(r);
      }
      ScriptedReply reply = handler(r);
      // Dropping the connections doesn't end this wait; only the server's destruction does.
      if (reply.silent) {
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      if (reply.upgrade && websocket::is_upgrade(req)) {
        // Works on the shared socket by reference, so `drop_connections()` ends the reads below.
        websocket::stream<tcp::socket&> ws(*sock);
        ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
          if (!reply.chosen_subprotocol.empty())
            res.set(http::field::sec_websocket_protocol, reply.chosen_subprotocol);
        }));
        ws.accept(req, ec);
        if (ec) return;
        for (const auto& t : reply.ws_texts) {
          ws.text(true);
          ws.write(net::buffer(t), ec);
        }
        for (int i = 0; i < reply.ws_pings; ++i) ws.ping({}, ec);
        beast::flat_buffer in;
        while (!ec) ws.read(in, ec);  // until the client or the test closes it
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      // A content type given by the script wins over this default.
      if (!res.count(http::field::content_type)) res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void accept_loop() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mutex);
      open.push_back(sock);
      workers.emplace_back([this, sock] { serve(sock); });
    }
  }
};

ScriptedServer::ScriptedServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which `port()` reads back.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  impl_->stopping = true;
  // The shutdown wakes the accept; the acceptor is closed only once its thread is
  // done with it (closing it under a blocked accept races on the descriptor).
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  drop_connections();
  // Joined without the lock: a worker may still need the mutex to record a request, and would wait
  // forever for it.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string ScriptedServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

unsigned short ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<SeenRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Finished workers stay in the list until destruction, so closed connections count too.
std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers.size();
}

void ScriptedServer::drop_connections() {
  std::lock_guard lock(impl_->mutex);
  for (auto& s : impl_->open) ::shutdown(s->native_handle(), SHUT_RDWR);
  impl_->open.clear();
}

}  // namespace cv::test
