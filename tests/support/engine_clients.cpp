// The engine fixture's HTTP and WebSocket clients (daemon/engine_fixture.hpp), compiled
// once for every test program and benchmark that talks to an engine.
#include "daemon/engine_fixture.hpp"

namespace cvtest {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Opens no connection; the first send does that.
HttpConnection::HttpConnection(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

HttpConnection::~HttpConnection() = default;

// Sends one request over the kept connection, connecting first if the socket is closed. Connection
// and transfer failures come back in reply.error, not as exceptions. With deadline_ set the
// exchange runs asynchronously under that limit, otherwise it blocks.
HttpReply HttpConnection::send(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body,
                               const std::map<std::string, std::string>& headers, bool with_token) {
  HttpReply reply;
  auto req = request_for(method, path, body, headers, with_token);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 MiB; a longer body makes the read fail.
  parser.body_limit(64 * 1024 * 1024);
  if (deadline_) {
    if (auto failed = exchange_within(*deadline_, req, buffer, parser)) {
      reply.error = *failed;
      return reply;
    }
    return reply_from(parser);
  }
  try {
    if (!socket_.is_open()) connect();
    boost::system::error_code write_error;
    // Taking an error code keeps a failed write from throwing, so the read still runs. If no
    // response came, the read throws instead.
    http::write(socket_, req, write_error);  // a refusal may come before the body is all sent
    http::read(socket_, buffer, parser);
    return reply_from(parser);
  } catch (const std::exception& e) {
    reply.error = e.what();
    // The stream may be left mid-message, so the next send must start on a new connection.
    close();
  }
  return reply;
}

bool HttpConnection::is_open() const { return socket_.is_open(); }

void HttpConnection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void HttpConnection::connect() {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port_);
  socket_.connect(ep);
}

HttpConnection::Request HttpConnection::request_for(const std::string& method, const std::string& path,
                                                    const std::optional<std::string>& body,
                                                    const std::map<std::string, std::string>& headers,
                                                    bool with_token) const {
  // 11 stands for HTTP/1.1. Paths are given without their leading slash: "a/b" is requested as
  // "/a/b".
  Request req(http::string_to_verb(method), "/" + path, 11);
  // A method Beast has no verb for is sent under its own text.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (with_token) req.set(http::field::authorization, "Bearer " + token_);
  // Set after host and authorization, so a caller's header of the same name replaces them; with a
  // body, the content type below replaces the caller's.
  for (const auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.keep_alive(true);
  // Derives Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  return req;
}

HttpReply HttpConnection::reply_from(Parser& parser) {
  auto res = parser.release();
  HttpReply reply;
  reply.status = res.result_int();
  reply.body = res.body();
  reply.content_type = std::string(res[http::field::content_type]);
  reply.cache_control = std::string(res[http::field::cache_control]);
  // When the server ends the connection, closing here makes the next send reconnect.
  if (!res.keep_alive()) close();
  return reply;
}

// Returns nothing on success, otherwise the error text. One deadline covers connecting, writing
// and reading together.
std::optional<std::string> HttpConnection::exchange_within(std::chrono::milliseconds deadline, Request& req,
                                                           boost::beast::flat_buffer& buffer, Parser& parser) {
  // Stays empty until the chain of handlers ends, then holds its result, which may be success.
  std::optional<boost::system::error_code> done;
  auto exchange = [&] {
    // A refusal may come before the body is all sent: read whatever the write did.
    http::async_write(socket_, req, [&](boost::system::error_code, std::size_t) {
      http::async_read(socket_, buffer, parser, [&](boost::system::error_code ec, std::size_t) { done = ec; });
    });
  };
  if (socket_.is_open()) {
    exchange();
  } else {
    socket_.async_connect({boost::asio::ip::make_address("127.0.0.1"), port_}, [&](boost::system::error_code ec) {
      if (ec) done = ec;
      else exchange();
    });
  }
  // A context that ran out of work stays stopped, and without a restart run_for would return at
  // once.
  io_.restart();
  io_.run_for(deadline);
  if (done && !*done) return std::nullopt;
  close();
  io_.restart();
  io_.run();  // the cancelled handlers refer to this frame
  return done ? done->message() : "timed out";
}

WebSocketClient::WebSocketClient() = default;

WebSocketClient::~WebSocketClient() = default;

// Returns false in two ways: a failed handshake fills refused_status and refused_body from the
// response, while an exception, such as a refused TCP connection, fills error.
bool WebSocketClient::connect(std::uint16_t port, const std::string& path, const std::optional<std::string>& token,
                              const std::optional<std::string>& subprotocol) {
  try {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    // Must be set before the handshake, whose upgrade request it adds the headers to.
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (token) req.set(http::field::authorization, "Bearer " + *token);
      if (subprotocol) req.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/" + path, ec);
    if (ec) {
      refused_status = res.result_int();
      refused_body = res.body();
      return false;
    }
    chosen_subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Returns the next message, or nothing on timeout or failure; timed_out and last_error tell the
// two apart.
std::optional<std::string> WebSocketClient::read_text(std::chrono::milliseconds deadline) {
  // A cancelled read may leave the stream mid-message, so after one timeout no further read is
  // started.
  if (timed_out) return std::nullopt;
  boost::beast::flat_buffer buffer;
  std::optional<boost::system::error_code> result;
  ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io_.restart();
  io_.run_for(deadline);
  if (!result) {
    timed_out = true;
    boost::system::error_code ignored;
    // The pending read refers to the local buffer and result, so it is cancelled and the context
    // run again to let its handler finish before they go.
    ws_.next_layer().cancel(ignored);
    io_.restart();
    io_.run_for(1s);
    return std::nullopt;
  }
  if (*result) {
    last_error = *result;
    return std::nullopt;
  }
  return boost::beast::buffers_to_string(buffer.data());
}

void WebSocketClient::write_binary(const std::string& bytes) {
  ws_.binary(true);
  ws_.write(boost::asio::buffer(bytes));
}

// Discards messages until a read yields none, then gives the close code, or 0 if the reads ended
// otherwise. The limit applies to each read, so a server that keeps sending prolongs the wait. An
// empty message doesn't end the loop, as the optional is tested and not its text.
unsigned short WebSocketClient::wait_closed(std::chrono::milliseconds per_read) {
  while (read_text(per_read)) {
  }
  return last_error == websocket::error::closed ? close_code() : 0;
}

unsigned short WebSocketClient::close_code() const { return ws_.reason().code; }

}  // namespace cvtest
