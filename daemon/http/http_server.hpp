#pragma once
// The loopback HTTP/1.1 server: keep-alive, token and Host checks before the body is
// read, 16 KiB of headers, 10 MiB of body, idle close after 120 s, WebSocket upgrades.
// Connections (and the WebSockets upgraded from them) run on threads of the server's
// own, one io_context per thread; handlers must not block them either.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/result.hpp"

namespace boost::asio {
class io_context;
}

namespace cvd {

class Router;
class TokenCheck;
class ConnectionLoops;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const Router& router, const TokenCheck& token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:0 and listens; returns the port.
  cv::Result<std::uint16_t, std::string> listen();
  void start_accepting();
  // Closes the listener; requests still arriving on open connections get 503.
  void stop();
  // Ends the connections' threads, and with them every connection still open; once the
  // engine is done with them (also done on destruction).
  void shutdown();

  struct Impl;  // shared with the connections, which outlive a stop

 private:
  std::unique_ptr<ConnectionLoops> loops_;  // connections run on these threads
  std::shared_ptr<Impl> impl_;
};

}  // namespace cvd
