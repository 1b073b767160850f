#pragma once
// The accepted WebSocket of an upgrade route. Only WebSocket code includes this (Beast).

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/route.hpp"

namespace cvd {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct AcceptedWebSocket {
  explicit AcceptedWebSocket(WsStream s) : ws(std::move(s)) {}
  WsStream ws;  // handshake done; the owner sets its own timeouts and reads/writes
};

}  // namespace cvd
// Note: every accepted connection's socket was made on its own strand
// (boost::asio::make_strand(io)), so completion handlers of one stream never run
// concurrently; post to `ws.get_executor()` to touch it from elsewhere.
