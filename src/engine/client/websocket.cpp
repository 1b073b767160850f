/*
 * Opens and drives client WebSocket connections whose calls block the caller while Beast works
 * asynchronously underneath. engine_ws_connect resolves the host, connects, shakes hands and
 * checks the subprotocol, then hands the finished Impl to a WsConnection. From then on reads,
 * writes and the close run that Impl's io_context on the calling thread until a handler reports
 * back or a deadline passes. A read that timed out stays pending in the Impl and is picked up by
 * the next read.
 */
#include "engine/client/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "engine/client/utf8.hpp"
#include "engine/records/json_members.hpp"
#include "format/text_transforms.hpp"

namespace cv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsConnection::Impl {
  // The connection runs its own io_context on the caller's thread: reads and
  // writes are asynchronous underneath so that a read can wait with a time-out
  // and carry on later without losing its place in the stream.
  net::io_context ioc;
  // The stream refers to ioc, so ioc has to be declared first and destroyed last.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // True from the start of an async_read until its outcome has been handed out, across time-outs
  // too; a second async_read must not start while it is set.
  bool read_pending = false;
  std::optional<std::pair<beast::error_code, std::size_t>> read_done;
  int fd = -1;

  // Runs handlers until `done` is set or no work is left, so callers must check `done` afterwards.
  // A pending read may also finish in here; its outcome then waits in read_done for the next read.
  void run_until(const bool& done) {
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() {
  // A moved-from connection has no Impl and nothing to close.
  if (!impl_) return;
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

WsReadResult WsConnection::read(std::optional<std::chrono::milliseconds> timeout) {
  return read_message(timeout, true);
}

WsReadResult WsConnection::read_in_place(std::optional<std::chrono::milliseconds> timeout) {
  return read_message(timeout, false);
}

std::span<const std::uint8_t> WsConnection::last_payload() const {
  const auto data = impl_->buffer.data();
  return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

WsReadResult WsConnection::read_message(std::optional<std::chrono::milliseconds> timeout, bool copy) {
  Impl& m = *impl_;
  if (!m.read_pending) {
    m.buffer.consume(m.buffer.size());  // the payload a caller may have been reading in place
    m.read_pending = true;
    m.read_done.reset();
    // The handler refers to the heap-held Impl, not to this object, so a pending read outlives a
    // move of the WsConnection.
    m.ws.async_read(m.buffer, [&m](beast::error_code ec, std::size_t n) {
      m.read_done.emplace(ec, n);
    });
  }
  m.ioc.restart();
  if (timeout) {
    // Fixed once before the loop, so handlers that run without completing a message do not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    while (!m.read_done && m.ioc.run_one_until(deadline) > 0) {
    }
  } else {
    while (!m.read_done && m.ioc.run_one() > 0) {
    }
  }
  WsReadResult r;
  if (!m.read_done) {
    // Without a time-out the loop can only end unfinished when the io_context has run out of work,
    // which counts as a failure.
    r.end = timeout ? WsReadEnd::TimedOut : WsReadEnd::Failed;
    return r;
  }
  m.read_pending = false;
  const beast::error_code ec = m.read_done->first;
  m.read_done.reset();
  if (ec) {
    // A close frame and a peer that simply ends the TCP stream are both an ordinary end; the error
    // text is filled in either way.
    const bool closed = ec == websocket::error::closed || ec == net::error::eof || ec == beast::http::error::end_of_stream;
    r.end = closed ? WsReadEnd::Closed : WsReadEnd::Failed;
    r.error = ec.message();
    return r;
  }
  WsMessage msg;
  msg.kind = m.ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
  // Without a copy the payload stays in the buffer for last_payload(), and the next read drops it
  // before it starts receiving.
  if (copy) {
    msg.data = beast::buffers_to_string(m.buffer.data());
    m.buffer.consume(m.buffer.size());
  }
  r.message = std::move(msg);
  return r;
}

Result<Unit> WsConnection::write_binary(std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  bool done = false;
  beast::error_code result;
  m.ws.binary(true);
  // The payload is not copied and the handler writes to locals; both hold because this function
  // does not return before the write ends or the io_context runs out of work.
  m.ws.async_write(net::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  m.run_until(done);
  if (!done) return make_error(EngineError{"the connection stopped", std::nullopt, 0});
  if (result) return make_error(EngineError{result.message(), std::nullopt, 0});
  return Unit{};
}

void WsConnection::close(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  bool done = false;
  m.ws.async_close(websocket::close_reason{}, [&done](beast::error_code) { done = true; });
  m.ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && m.ioc.run_one_until(deadline) > 0) {
  }
  // Whatever is still pending ends with the socket.
  beast::error_code ignored;
  m.ws.next_layer().close(ignored);
  m.ioc.restart();
  // Runs the handlers that the closed socket has aborted while `done`, which the close handler
  // refers to, still exists.
  while (m.ioc.poll() > 0) {
  }
}

void WsConnection::shutdown() {
  // Works on the descriptor rather than on the stream, which the reading thread may be using at
  // that moment. The descriptor stays open; only its traffic ends.
  if (impl_ && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

int WsConnection::native_handle() const { return impl_ ? impl_->fd : -1; }

std::string console_ws_url(std::string_view base_url) {
  std::string url(base_url);
  if (const auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url;
}

std::optional<std::string> error_message(nlohmann::json value) {
  return json_text(value, "error");
}

namespace {

EngineError ws_error(std::string message, std::uint16_t status = 0) {
  return EngineError{std::move(message), std::nullopt, status};
}

// "host:port" (a bracketed IPv6 address allowed); the port must be there.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  // The last colon separates the port, so colons inside a bracketed IPv6 host stay with the host.
  // "host:" is refused because nothing follows the colon.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty();
}

}  // namespace

Result<WsConnection> engine_ws_connect(const EngineClient& client, std::string_view url,
                                       std::optional<std::string_view> subprotocol,
                                       const std::function<bool()>& cancelled) {
  // Address and request target: what follows the leading "ws://" up to the first "/".
  std::string rest(url);
  while (rest.starts_with("ws://")) rest.erase(0, 5);
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);

  const std::string authorization = "Bearer " + client.token();
  // Refused before any connection is made, since a line break in a header value would end that
  // header early.
  if (has_header_control_bytes(authorization)) return make_error(ws_error("header"));
  if (subprotocol && has_header_control_bytes(*subprotocol)) return make_error(ws_error("header"));

  std::string host, port;
  if (!split_host_port(authority, host, port))
    return make_error(ws_error("invalid address \"" + authority + "\": a host and a port are needed"));

  auto impl = std::make_unique<WsConnection::Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  // This lookup is synchronous; `cancelled` is first asked in the connect step below.
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return make_error(ws_error(ec.message()));
  if (endpoints.empty()) return make_error(ws_error("the address resolved to no host"));

  tcp::socket& socket = impl->ws.next_layer();
  // Runs one asynchronous step to its end, or until `cancelled` says stop.
  auto run_step = [&](const bool& done) {
    impl->ioc.restart();
    while (!done) {
      if (cancelled && cancelled()) {
        // Closing the socket aborts the pending step. Its handler still has to run before
        // returning, because it writes to locals of this function by reference.
        beast::error_code ignored;
        socket.close(ignored);
        impl->ioc.restart();
        while (!done && impl->ioc.run_one() > 0) {
        }
        return false;
      }
      // Waits in slices of 100 ms so that `cancelled` is asked again between them; a stopped
      // io_context would run nothing more without the restart.
      impl->ioc.run_one_for(std::chrono::milliseconds(100));
      if (impl->ioc.stopped()) impl->ioc.restart();
    }
    return true;
  };
  std::string last_failure;
  bool connected = false;
  for (const auto& entry : endpoints) {
    beast::error_code cec;
    // A failed attempt leaves the socket open for its own address family, so it is closed before
    // the next endpoint, which may be of the other one.
    socket.close(cec);
    bool done = false;
    socket.async_connect(entry.endpoint(), [&](beast::error_code e) {
      cec = e;
      done = true;
    });
    if (!run_step(done)) return make_error(ws_error("the connection was stopped"));
    if (!cec) {
      connected = true;
      break;
    }
    // When no endpoint answers, the caller sees the failure of the last one tried.
    last_failure = cec.message();
  }
  if (!connected) return make_error(ws_error(last_failure));
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Kept for shutdown() and native_handle(), and set only once a connection stands.
  impl->fd = socket.native_handle();

  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, authorization);
    if (subprotocol) req.set(beast::http::field::sec_websocket_protocol, *subprotocol);
  }));
  websocket::response_type res;
  bool shaken = false;
  // The authority, port included, becomes the Host header.
  impl->ws.async_handshake(res, authority, target, [&](beast::error_code e) {
    ec = e;
    shaken = true;
  });
  if (!run_step(shaken)) return make_error(ws_error("the connection was stopped"));
  // The engine answered with something other than an upgrade. Its body {"error":"no such machine"}
  // yields the inner text; a body that is not JSON, or has no such member, is used whole. The HTTP
  // status goes into the error.
  if (ec == websocket::error::upgrade_declined) {
    const std::string body = utf8_lossy(res.body());
    std::string candidate = body;
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
      if (auto m = error_message(std::move(parsed))) candidate = *m;
    }
    return make_error(ws_error(as_sentence(candidate), static_cast<std::uint16_t>(res.result_int())));
  }
  if (ec) return make_error(ws_error(ec.message()));

  // The engine's choice must match the request exactly: the subprotocol asked for, or none when
  // none was asked for. On a mismatch the Impl is destroyed on return, and the socket with it.
  const auto chosen = res.find(beast::http::field::sec_websocket_protocol);
  const bool has_chosen = chosen != res.end();
  if (subprotocol && (!has_chosen || chosen->value() != *subprotocol))
    return make_error(ws_error("the engine did not accept the subprotocol \"" +
                               std::string(*subprotocol) + "\""));
  if (!subprotocol && has_chosen)
    return make_error(ws_error("the engine chose a subprotocol that was not asked for"));
  return WsConnection(std::move(impl));
}

}  // namespace cv
