/*
 * Accepts TLS connections from the local network and relays their permitted requests to the
 * loopback server. Shared owns the acceptors, the certificate and the slot table, and
 * LanConnection runs one client on its own strand: handshake, then a loop of read_request(),
 * on_request() and reply(), with forward() and read_upstream() between them for relayed calls. A
 * successful upgrade leaves that loop for two byte pumps that run until either side ends. Calls
 * must come in the order listen(), start(), stop(). Handlers keep both Shared and their connection
 * alive, while the connection map holds weak pointers.
 */
#include "lan/lan_server.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "http/request_target.hpp"
#include "core/test_seams.hpp"
#include "lan/allow_list.hpp"
#include "lan/connection_slots.hpp"
#include "lan/peer_ranges.hpp"
#include "lan/sign_in.hpp"
#include "lan/web_assets.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;  // nothing another device may send is larger
// A relayed reply is held in memory as a whole before it goes to the client, so this also bounds
// what one request can take up.
constexpr std::uint64_t kReplyLimit = 64 * 1024 * 1024;
constexpr auto kUpstreamConnectTimeout = std::chrono::seconds(10);
// One deadline for sending the request and reading its full reply together: it is set before the
// write and not renewed for the read.
constexpr auto kUpstreamTimeout = std::chrono::seconds(120);
constexpr auto kRefusalDelay = std::chrono::seconds(1);
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kCookieName = "corrivan_session";
// Sent only with sign-ins: it marks a device that signed in before (sign_in.hpp).
constexpr const char* kDeviceCookieName = "corrivan_device";
constexpr const char* kDeviceCookieLife = "2592000";  // seconds: 30 days, as the engine keeps it

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Text that isn't valid UTF-8 is replaced while dumping; with the default handler dump() would
// throw inside a connection's handler.
std::shared_ptr<Response> json_response(unsigned status, const nlohmann::json& body) {
  auto res = std::make_shared<Response>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "application/json");
  res->set(http::field::cache_control, "no-store");
  res->body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

std::shared_ptr<Response> error_response(unsigned status, const std::string& text) {
  return json_response(status, {{"error", text}});
}

std::shared_ptr<Response> asset_response(const WebAsset& asset) {
  auto res = std::make_shared<Response>(http::status::ok, 11);
  res->set(http::field::content_type, asset.content_type);
  res->set(http::field::cache_control, "no-store");
  // The page talks only to this engine; no other page may frame it or feed it scripts.
  res->set("Content-Security-Policy",
           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res->set("X-Content-Type-Options", "nosniff");
  res->set("Referrer-Policy", "no-referrer");
  res->body() = std::string(asset.body);
  return res;
}
}  // namespace

class LanConnection;

// An override above the signed-in time is ignored: with the default of 120000 ms, 200 and 120000
// are taken and 120001 leaves the 10 seconds in place.
LanTimes lan_times() {
  LanTimes t;
  if (const auto idle = test_seams().lan_unproven_idle; idle && *idle <= t.signed_in_idle) t.unproven_idle = *idle;
  return t;
}

// State common to the listener and its connections. It is a separate object because handlers may
// still run after the LanServer is gone; each connection and each pending accept holds it by
// shared pointer.
struct LanServer::Shared : std::enable_shared_from_this<LanServer::Shared> {
  Shared(asio::io_context& io_, std::uint16_t loopback_port_, std::string token_, LanServerHooks hooks_,
         LanTimes times_)
      : io(io_), loopback_port(loopback_port_), token(std::move(token_)), hooks(std::move(hooks_)), times(times_) {}

  void accept(tcp::acceptor& acceptor);
  void admit(tcp::socket socket, const asio::ip::address& peer);
  void forget(ConnectionSlots::Id id);
  // The slot bookkeeping of one connection, from its handlers.
  void busy(ConnectionSlots::Id id);
  // Marks the slot as idle from this moment, while the connection waits for its client.
  void waiting(ConnectionSlots::Id id);
  void prove(ConnectionSlots::Id id);

  asio::io_context& io;
  const std::uint16_t loopback_port;
  const std::string token;
  const LanServerHooks hooks;
  const LanTimes times;
  std::uint16_t port = 0;
  // A list, because the accept handlers keep references to its elements, which must not move as a
  // second acceptor is added.
  std::list<tcp::acceptor> acceptors;
  std::atomic<bool> stopped{false};

  std::mutex mu;  // guards `tls`, `slots`, `connections` and `next_id`
  std::shared_ptr<ssl::context> tls;
  ConnectionSlots slots;
  // Weak, so that a connection lives as long as its handlers do and the map alone can't keep a
  // finished one open.
  std::map<ConnectionSlots::Id, std::weak_ptr<LanConnection>> connections;
  ConnectionSlots::Id next_id = 0;
};

// One TLS connection. Every handler holds it by shared pointer, so a listener stopped
// mid-handshake (or mid-request) never leaves a handler with a dead connection.
class LanConnection : public std::enable_shared_from_this<LanConnection> {
 public:
  // The upstream stream takes the client stream's executor, so handlers of both sides run on one
  // strand and the members need no lock. This relies on the order in which the members are
  // declared.
  LanConnection(std::shared_ptr<LanServer::Shared> server, ConnectionSlots::Id id, tcp::socket socket,
                std::shared_ptr<ssl::context> tls, asio::ip::address peer)
      : server_(std::move(server)), id_(id), tls_(std::move(tls)), stream_(std::move(socket), *tls_),
        upstream_(stream_.get_executor()), peer_(std::move(peer)) {}

  void run() {
    beast::get_lowest_layer(stream_).expires_after(server_->times.handshake);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->read_request();
    });
  }

  // A connection dropped without close() (e.g. a handler that gave up) still frees its slot.
  ~LanConnection() {
    // forget() locks the server's mutex, so the last reference to a connection must not be dropped
    // while that mutex is held.
    if (!closed_) server_->forget(id_);
  }

  // From any thread.
  void end() {
    // Posted, because the streams and flags may be touched only on the connection's strand.
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void read_request() {
    // A parser reads a single message, so each request gets a new one. `buffer_` stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The whole request must come within this time, however slowly its bytes trickle in.
    beast::get_lowest_layer(stream_).expires_after(idle_time());
    server_->waiting(id_);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_request(ec);
    });
  }

  void on_request(beast::error_code ec) {
    // The rest of the oversized request is still unread, so the next bytes wouldn't start a new
    // one; the connection ends after the answer.
    if (ec == http::error::body_limit) return reply(error_response(413, "That request is too large."), false);
    if (ec == http::error::header_limit) {
      return reply(error_response(413, "That request's headers are too large."), false);
    }
    if (ec) return close();
    request_ = parser_->release();
    HttpRequest& req = request_;
    const std::string host(req[http::field::host]);
    // Checked before any route, so that a page reached under a foreign name which points at this
    // computer gets nothing, not even the assets.
    if (!server_->hooks.host_served(host)) {
      return reply(error_response(400, "That request didn't name this computer as its Host."), false);
    }
    const std::string target(req.target());
    auto parsed = parse_request_target(target);
    const bool upgrade = beast::websocket::is_upgrade(req);
    const std::string method(req.method_string());
    const std::string path = target.substr(0, target.find('?'));

    // Assets go out without a sign-in, since the sign-in page itself has to load first. Every
    // other path outside /api/ ends here with a 404 when fetched by a plain GET.
    if (method == "GET" && !upgrade && path.rfind("/api/", 0) != 0) {
      if (const WebAsset* asset = find_web_asset(path)) return reply(asset_response(*asset), true);
      return reply(error_response(404, "There's no such address."), true);
    }
    if (!parsed.ok()) {
      if (parsed.error() != TargetFault::NoSuchAddress) {
        return reply(error_response(400, target_fault_text(parsed.error())), true);
      }
      return reply(error_response(404, "There's no such address."), true);
    }
    const auto cookie = cookie_value(std::string(req[http::field::cookie]), kCookieName);
    const bool signed_in = cookie && server_->hooks.session_valid(*cookie);
    // From here on the connection gets the longer idle time, and the slot table is told just once.
    // The cookie itself is checked again with each request, so an ended session is refused even on
    // a proven connection.
    if (signed_in && !proven_) {
      proven_ = true;
      server_->prove(id_);
    }
    const auto& segments = parsed.value().segments;
    // Handled before the allow-list and the 401 below, as this is the call that a device without a
    // session needs.
    if (segments == std::vector<std::string>{"api", "login"}) {
      if (method != "POST") return reply(error_response(405, "That method isn't used here."), true);
      return sign_in(cookie_value(std::string(req[http::field::cookie]), kDeviceCookieName).value_or(""));
    }
    // Comes before the sign-in check, so an unlisted call gets 403 whether or not the device is
    // signed in.
    if (!allowed_from_other_devices(method, segments, upgrade)) {
      return reply(error_response(403, "That isn't available from other devices."), true);
    }
    if (!signed_in) return reply(error_response(401, "Sign in first."), true);
    if (upgrade && req[http::field::origin] != "https://" + host) {
      // A page elsewhere can't open the streams with the browser's cookie.
      return reply(error_response(403, "That page may not open Corrivan's streams."), true);
    }
    forward(upgrade);
  }

  void sign_in(std::string device) {
    // Parsing without exceptions turns a malformed body into a discarded value, which then gets
    // the 400 below.
    const auto body = nlohmann::json::parse(request_.body(), nullptr, false);
    auto sent = cv::json_text(body, "password");
    if (!sent) return reply(error_response(400, "Send the password as {\"password\": text}."), true);
    std::string password = std::move(*sent);
    request_.body().clear();
    auto self = shared_from_this();
    // The password check is the engine's work, not the client's delay, so the slot doesn't count
    // as idle meanwhile.
    server_->busy(id_);
    using SignedIn = LanServerHooks::SignedIn;
    server_->hooks.sign_in(peer_, std::move(password), std::move(device), [self](SignInResult result, SignedIn in) {
      // The hook may answer on any thread; posting brings the result back to the strand before
      // members are touched.
      asio::post(self->stream_.get_executor(), [self, result, in = std::move(in)] {
        switch (result) {
          case SignInResult::Right: {
            if (!self->proven_) {
              self->proven_ = true;
              self->server_->prove(self->id_);
            }
            auto res = json_response(200, nlohmann::json::object());
            // Uses insert, not set, because a reply may carry two Set-Cookie headers and set would
            // replace the first with the second.
            res->insert(http::field::set_cookie,
                        std::string(kCookieName) + "=" + in.session + "; Path=/; Secure; HttpOnly; SameSite=Strict");
            // Empty when the device already brought a live cookie, which the browser then keeps.
            // The narrow path makes browsers send it with sign-ins and not with other calls.
            if (!in.device.empty()) {
              res->insert(http::field::set_cookie, std::string(kDeviceCookieName) + "=" + in.device +
                                                       "; Path=/api/login; Max-Age=" + kDeviceCookieLife +
                                                       "; Secure; HttpOnly; SameSite=Strict");
            }
            return self->reply(res, true);
          }
          case SignInResult::Wrong:
            return self->reply(error_response(401, "That password isn't right."), true);
          case SignInResult::TooMany:
            return self->refuse_later(error_response(429, "Too many wrong passwords; try again in a minute."));
          case SignInResult::Busy:
            return self->refuse_later(error_response(429, "Too many sign-ins at once; try again in a moment."));
        }
      });
    });
  }

  // Refused at once, a flood that waits for its answers would keep the engine busy
  // answering it; after a moment it crawls. The connection counts as idle meanwhile.
  void refuse_later(std::shared_ptr<Response> res) {
    server_->waiting(id_);
    refusal_timer_.expires_after(kRefusalDelay);
    // Cancelling the timer in close() gives an error here. `closed_` covers the other case, where
    // the timer had already expired and this handler was queued before the connection closed.
    refusal_timer_.async_wait([self = shared_from_this(), res](beast::error_code e) {
      if (e || self->closed_) return;
      self->reply(res, true);
    });
  }

  // Hands the request to the loopback server as the application would send it.
  void forward(bool upgrade) {
    HttpRequest& req = request_;
    // Whatever credentials the client sent are removed before the engine's own token is set, so
    // the loopback server sees that token and no cookie.
    req.erase(http::field::authorization);
    req.erase(http::field::cookie);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->loopback_port));
    req.set(http::field::authorization, "Bearer " + server_->token);
    // The body was decoded while reading, so its length header is written anew, also for a request
    // that came in chunks.
    req.prepare_payload();
    // The client has nothing to send while the engine works, so its deadline is lifted. reply()
    // sets one again; an upgraded connection keeps none and may stay quiet for long.
    beast::get_lowest_layer(stream_).expires_never();
    auto self = shared_from_this();
    auto send = [self, upgrade] {
      self->upstream_.expires_after(kUpstreamTimeout);
      http::async_write(self->upstream_, self->request_, [self, upgrade](beast::error_code ec, std::size_t) {
        if (ec) return self->upstream_failed();
        self->read_upstream(upgrade);
      });
    };
    // The loopback connection is kept between requests of the same client, and a new one is made
    // after it was closed.
    if (upstream_.socket().is_open()) return send();
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), server_->loopback_port);
    upstream_.expires_after(kUpstreamConnectTimeout);
    upstream_.async_connect(ep, [self, send](beast::error_code ec) {
      if (ec) return self->upstream_failed();
      send();
    });
  }

  void read_upstream(bool upgrade) {
    response_parser_.emplace();
    response_parser_->body_limit(kReplyLimit);
    auto self = shared_from_this();
    http::async_read(upstream_, upstream_buffer_, *response_parser_, [self, upgrade](beast::error_code ec, std::size_t) {
      if (ec) return self->upstream_failed();
      auto res = std::make_shared<Response>(self->response_parser_->release());
      const bool switched = upgrade && res->result() == http::status::switching_protocols;
      // The engine won't take another request on this socket. Closing it makes the next forward()
      // connect again, and clearing the buffer keeps leftover bytes out of the next reply.
      if (!res->keep_alive() && !switched) {
        beast::error_code ignored;
        self->upstream_.socket().close(ignored);
        self->upstream_buffer_.clear();
      }
      // A refused upgrade is an ordinary reply, and the client may go on with further requests.
      if (!switched) return self->reply(res, true);
      // The 101 bypasses reply(), which would go back to reading HTTP requests. Pumping starts
      // once it is written, so that no stream bytes overtake it.
      http::async_write(self->stream_, *res, [self, res](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->upstream_.expires_never();
        self->start_pumping();
      });
    });
  }

  // Ends here whether connecting, writing or reading failed, a deadline passed, or the reply
  // exceeded its limit. The socket may be in the middle of a message, so it is closed rather than
  // used again.
  void upstream_failed() {
    beast::error_code ignored;
    upstream_.socket().close(ignored);
    upstream_buffer_.clear();
    reply(error_response(503, "Corrivan's engine is stopping."), false);
  }

  // After a 101 both sides speak WebSocket: bytes are copied as they come, one write
  // outstanding per direction (its source isn't read meanwhile), as the console does.
  void start_pumping() {
    pumping_ = true;
    // Reading the request may have pulled in the first stream bytes as well. They go out before
    // the pump's first read, or they would be lost or arrive out of order.
    if (buffer_.size() > 0) {
      // What the client sent after its upgrade request.
      auto data = std::make_shared<std::string>(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      asio::async_write(upstream_, asio::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->pump_from_client();
      });
    } else {
      pump_from_client();
    }
    // The same for frames the engine sent right behind its 101. `data` is captured by the handler
    // because the bytes must live until the write ends.
    if (upstream_buffer_.size() > 0) {
      auto data = std::make_shared<std::string>(beast::buffers_to_string(upstream_buffer_.data()));
      upstream_buffer_.consume(upstream_buffer_.size());
      asio::async_write(stream_, asio::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->pump_from_upstream();
      });
    } else {
      pump_from_upstream();
    }
  }

  // Reads up to 64 KiB, writes all of it, then reads again, so a slow engine slows the client
  // instead of filling memory. The array is free for the next read once the write has completed.
  // An error or end on one side closes both.
  void pump_from_client() {
    stream_.async_read_some(asio::buffer(from_client_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      asio::async_write(self->upstream_, asio::buffer(self->from_client_.data(), n),
                        [self](beast::error_code e, std::size_t) {
                          if (e) return self->close();
                          self->pump_from_client();
                        });
    });
  }

  void pump_from_upstream() {
    upstream_.async_read_some(asio::buffer(from_upstream_), [self = shared_from_this()](beast::error_code ec,
                                                                                     std::size_t n) {
      if (ec) return self->close();
      asio::async_write(self->stream_, asio::buffer(self->from_upstream_.data(), n),
                        [self](beast::error_code e, std::size_t) {
                          if (e) return self->close();
                          self->pump_from_upstream();
                        });
    });
  }

  // The connection stays open when the caller allows it, the client's request asked for it and the
  // listener isn't stopping. This also overrides the keep-alive setting a relayed reply brought
  // from the loopback server.
  void reply(std::shared_ptr<Response> res, bool keep_alive) {
    const bool keep = keep_alive && request_.keep_alive() && !server_->stopped;
    res->keep_alive(keep);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(idle_time());
    // The handler holds `res`, since the write reads from it until it completes.
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) return self->close();
      self->read_request();
    });
  }

  // Must run on the strand. A second call does nothing, which matters because closing the sockets
  // makes pending operations fail, and their handlers call this again.
  void close() {
    if (closed_) return;
    closed_ = true;
    refusal_timer_.cancel();
    beast::error_code ignored;
    upstream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    upstream_.close();
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
    server_->forget(id_);
  }

  std::chrono::milliseconds idle_time() const {
    return proven_ ? server_->times.signed_in_idle : server_->times.unproven_idle;
  }

  std::shared_ptr<LanServer::Shared> server_;
  const ConnectionSlots::Id id_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  TlsStream stream_;
  beast::tcp_stream upstream_;
  // Built from the stream's executor, so it has to be declared after `stream_`.
  asio::steady_timer refusal_timer_{stream_.get_executor()};
  const asio::ip::address peer_;
  beast::flat_buffer buffer_, upstream_buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response_parser<http::string_body>> response_parser_;
  HttpRequest request_;
  // Part of the object itself: two buffers of 64 KiB make 128 KiB for each connection, even one
  // that is never upgraded.
  std::array<char, kChunk> from_client_{}, from_upstream_{};
  bool proven_ = false;  // a request here showed a live sign-in
  bool pumping_ = false;
  bool closed_ = false;
};

void LanServer::Shared::accept(tcp::acceptor& acceptor) {
  // Each new socket gets a strand of its own, apart from the acceptor's, so clients don't hold
  // each other up.
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this(), &acceptor](beast::error_code ec,
                                                                                     tcp::socket socket) {
    if (self->stopped || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code peer_error;
      const auto peer = socket.remote_endpoint(peer_error);
      // Peers from further away, or one too many, are closed without a word.
      if (!peer_error && is_local_network_peer(peer.address())) self->admit(std::move(socket), unmapped(peer.address()));
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
      timer->async_wait([self, timer, &acceptor](beast::error_code) { self->accept(acceptor); });
      return;
    } else if (ec == asio::error::operation_aborted) {
      return;
    }
    // Other errors, such as a client that gave up before it was accepted, concern one connection;
    // the listener goes on.
    self->accept(acceptor);
  });
}

void LanServer::Shared::admit(tcp::socket socket, const asio::ip::address& peer) {
  // Declared outside the locked block, so that a last reference is released after unlocking; the
  // destructor's forget() would otherwise lock the same mutex again.
  std::shared_ptr<LanConnection> connection, evicted;
  {
    std::lock_guard lock(mu);
    // Without a certificate there is nothing to offer, and the socket closes as it goes out of
    // scope.
    if (!tls) return;
    const auto id = ++next_id;
    const auto admission = slots.admit(id, connection_key(peer), ConnectionSlots::Clock::now());
    if (!admission.admitted) return;
    // The newcomer may take the slot of an older connection. That one leaves the map here, so its
    // own later forget() finds no entry to erase.
    if (admission.evicted) {
      const auto it = connections.find(*admission.evicted);
      if (it != connections.end()) {
        evicted = it->second.lock();
        connections.erase(it);
      }
    }
    connection = std::make_shared<LanConnection>(shared_from_this(), id, std::move(socket), tls, peer);
    connections[id] = connection;
  }
  if (evicted) evicted->end();
  connection->run();
}

void LanServer::Shared::forget(ConnectionSlots::Id id) {
  std::lock_guard lock(mu);
  slots.release(id);
  connections.erase(id);
}

void LanServer::Shared::busy(ConnectionSlots::Id id) {
  std::lock_guard lock(mu);
  slots.busy(id);
}

void LanServer::Shared::waiting(ConnectionSlots::Id id) {
  std::lock_guard lock(mu);
  slots.waiting(id, ConnectionSlots::Clock::now());
}

void LanServer::Shared::prove(ConnectionSlots::Id id) {
  std::lock_guard lock(mu);
  slots.prove(id);
}

LanServer::LanServer(asio::io_context& io, std::uint16_t loopback_port, std::string token, LanServerHooks hooks,
                     LanTimes times)
    : shared_(std::make_shared<Shared>(io, loopback_port, std::move(token), std::move(hooks), times)) {}

LanServer::~LanServer() { stop(); }

// Binds and listens but accepts nothing yet: clients wait in the system's queue until start(). An
// acceptor joins the list after all its steps succeeded.
cv::Result<cv::Unit, std::string> LanServer::listen(std::uint16_t port) {
  auto bind = [&](const tcp::endpoint& ep, bool v6_only) -> beast::error_code {
    tcp::acceptor acceptor(asio::make_strand(shared_->io));
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) shared_->acceptors.push_back(std::move(acceptor));
    return ec;
  };
  if (auto ec = bind(tcp::endpoint(tcp::v4(), port), false)) {
    shared_->acceptors.clear();
    if (ec == asio::error::address_in_use) return cv::make_error("Port " + std::to_string(port) + " is already in use.");
    return cv::make_error("Corrivan can't listen on port " + std::to_string(port) + ": " + ec.message() + ".");
  }
  // IPv6 is limited to its own family, because a socket for both would clash with the IPv4 one
  // just bound to the same port. A port in use fails the whole call and drops the IPv4 listener
  // too.
  if (auto ec = bind(tcp::endpoint(tcp::v6(), port), true)) {
    if (ec == asio::error::address_in_use) {
      shared_->acceptors.clear();
      return cv::make_error("Port " + std::to_string(port) + " is already in use.");
    }
    // No IPv6 here (disabled, or no such address family): IPv4 alone serves.
  }
  shared_->port = port;
  return cv::Unit{};
}

std::uint16_t LanServer::port() const { return shared_->port; }

void LanServer::start(std::shared_ptr<ssl::context> tls) {
  // The certificate must be set before the first accept, since admit() drops sockets while there
  // is none.
  set_tls(std::move(tls));
  for (auto& acceptor : shared_->acceptors) {
    asio::post(acceptor.get_executor(), [s = shared_, &acceptor] { s->accept(acceptor); });
  }
}

void LanServer::set_tls(std::shared_ptr<ssl::context> tls) {
  std::lock_guard lock(shared_->mu);
  shared_->tls = std::move(tls);
}

void LanServer::close_connections() {
  // Strong references are collected under the lock and used after it, so that a connection whose
  // last reference is held here isn't destroyed with the mutex locked.
  std::vector<std::shared_ptr<LanConnection>> open;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& [id, w] : shared_->connections) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->end();
}

void LanServer::stop() {
  // The first call does the work; later ones, such as the destructor's after an explicit stop,
  // return at once.
  if (shared_->stopped.exchange(true)) return;
  std::vector<std::shared_ptr<std::promise<void>>> closing;
  for (auto& acceptor : shared_->acceptors) {
    auto done = std::make_shared<std::promise<void>>();
    closing.push_back(done);
    asio::post(acceptor.get_executor(), [&acceptor, done] {
      beast::error_code ignored;
      acceptor.close(ignored);
      done->set_value();
    });
  }
  // Waits until the acceptors are closed on their strands, at most two seconds for each in case no
  // io thread runs any more. Called from the sole io thread, it would wait out that time.
  for (auto& done : closing) done->get_future().wait_for(std::chrono::seconds(2));
  // Comes last: with the acceptors still open, new connections could slip in behind this sweep.
  close_connections();
}

}  // namespace cvd
