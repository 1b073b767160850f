#include "http/http_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "core/token.hpp"
#include "engine/records/bounded_json.hpp"
#include "http/request_target.hpp"
#include "http/route.hpp"
#include "http/websocket_stream.hpp"

namespace cvd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Until a connection has shown the token it gets this long per request, and only so many
// such connections are kept (the oldest goes first): strangers holding idle connections
// must not use up the descriptors the application needs.
constexpr auto kStrangerTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxStrangers = 128;
// Out of descriptors, accepting again at once would only fail again: wait for some to close.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Each connection lives on one of these threads, each with an io_context of its own: a
// request's read, handler, reply and the next read run one after another on the same
// thread, with no hand-off (and wake-up) between threads.
constexpr int kConnectionThreads = 2;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool wants_body(const std::string& method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

}  // namespace

// A connection that has not shown the token yet. `listed` and `place` belong to the
// server's stranger list and are touched only under its mutex.
class StrangerConnection {
 public:
  virtual ~StrangerConnection() = default;
  // A reference that keeps it alive, or none once it is being destroyed.
  virtual std::shared_ptr<StrangerConnection> hold() = 0;
  // Closes the connection; from any thread.
  virtual void evict() = 0;
  bool listed = false;
  std::list<StrangerConnection*>::iterator place;
};

// The connection threads: one io_context and one thread each, taken in turn.
class ConnectionLoops {
 public:
  explicit ConnectionLoops(int count) {
    for (int i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
    }
  }
  ~ConnectionLoops() { stop(); }
  void start() {
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  // Every connection still open ends with its loop.
  void stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context::executor_type next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io_, const Router& router_, const TokenCheck& token_, ConnectionLoops& loops_)
      : io(io_), router(router_), token(token_), loops(loops_), acceptor(asio::make_strand(io_)),
        backoff(acceptor.get_executor()) {}

  void accept();

  void add_stranger(StrangerConnection* c) {
    std::shared_ptr<StrangerConnection> oldest;
    {
      std::lock_guard lock(strangers_mu);
      c->place = strangers.insert(strangers.end(), c);
      c->listed = true;
      if (strangers.size() <= kMaxStrangers) return;
      StrangerConnection* first = strangers.front();
      strangers.pop_front();
      first->listed = false;
      oldest = first->hold();
    }
    // Outside the lock: the last reference may go here, and its destructor takes the lock.
    if (oldest) oldest->evict();
  }
  void forget_stranger(StrangerConnection* c) {
    std::lock_guard lock(strangers_mu);
    if (!c->listed) return;
    strangers.erase(c->place);
    c->listed = false;
  }

  asio::io_context& io;
  const Router& router;
  const TokenCheck& token;
  ConnectionLoops& loops;  // outlives every accept: the listener closes first
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // on the acceptor's strand
  bool accept_failing = false;  // on the acceptor's strand; logs once per spell
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex strangers_mu;
  std::list<StrangerConnection*> strangers;  // oldest first
};

namespace {

class Session : public StrangerConnection, public std::enable_shared_from_this<Session> {
 public:
  // The one reply of a request. A handler that drops its Respond without calling it
  // would leave the client waiting forever: the last copy going answers 500 instead.
  class Answer {
   public:
    explicit Answer(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    ~Answer() {
      if (!answered_.exchange(true)) {
        log_error("http", session_->log_path_ + ": the handler gave no reply");
        post_reply(internal_error_reply());
      }
    }
    void give(Reply r) {
      if (!answered_.exchange(true)) post_reply(std::move(r));
    }

   private:
    // At once when the handler answers on the connection's own thread (the common case),
    // else queued to it.
    void post_reply(Reply r) {
      asio::dispatch(session_->stream_.get_executor(),
                     [s = session_, r = std::move(r)]() mutable { s->send(std::move(r), false); });
    }
    std::shared_ptr<Session> session_;
    std::atomic<bool> answered_{false};
  };

  Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}
  ~Session() override { server_->forget_stranger(this); }

  void run() {
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    server_->add_stranger(this);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  std::shared_ptr<StrangerConnection> hold() override { return weak_from_this().lock(); }
  void evict() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  std::chrono::seconds patience() const { return trusted_ ? kIdleTimeout : kStrangerTimeout; }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    request_.reset();
    stream_.expires_after(patience());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return close();
    }
    started_ = std::chrono::steady_clock::now();
    if (ec == http::error::header_limit) return send(Reply::error(413, "That request's headers are too large."), true);
    // A Content-Length over the limit is refused as soon as the header is read.
    if (ec == http::error::body_limit) return send(Reply::error(413, "That request is too large."), true);
    if (ec) return send(Reply::error(400, "That request isn't valid HTTP."), true);

    auto& msg = parser_->get();
    request_ = std::make_unique<Request>();
    Request& req = *request_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    log_path_ = req.target.substr(0, req.target.find('?'));
    const bool body_pending = !parser_->is_done();

    if (!server_->token.matches_header(msg[http::field::authorization])) {
      return send(Reply::error(401, "Corrivan's engine needs its token."), body_pending);
    }
    if (!trusted_) {
      trusted_ = true;
      server_->forget_stranger(this);
    }
    const std::string port = std::to_string(server_->port);
    const auto host = msg[http::field::host];
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      return send(Reply::error(400, "That request didn't name this engine as its Host."), body_pending);
    }
    if (server_->stopping) return send(stopping_reply(), true);

    auto parsed = parse_request_target(req.target);
    if (!parsed.ok()) {
      if (parsed.error() != TargetFault::NoSuchAddress) {
        return send(Reply::error(400, target_fault_text(parsed.error())), body_pending);
      }
      return send(not_found_reply(), body_pending);
    }
    req.segments = std::move(parsed.value().segments);
    req.query = std::move(parsed.value().query);

    if (websocket::is_upgrade(msg)) return upgrade();

    const auto lookup = server_->router.find(req);
    if (lookup.outcome == Router::Outcome::NoSuchPath) return send(not_found_reply(), body_pending);
    if (lookup.outcome == Router::Outcome::WrongMethod) return send(method_not_allowed_reply(), body_pending);
    handler_ = lookup.handler;
    if (!body_pending) return on_body({});
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_body(e); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return send(Reply::error(413, "That request is too large."), true);
    if (ec) return close();
    Request& req = *request_;
    if (wants_body(req.method)) {
      const std::string& text = parser_->get().body();
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        // Settings and configurations are stored verbatim and read again by the application,
        // whose readers stop at 127 levels: nothing deeper may be stored.
        auto body = cv::parse_bounded_json(text);
        if (!body.ok()) return send(Reply::error(400, "That request isn't valid JSON: " + body.error() + "."), false);
        req.body = std::move(body).value();
        if (!req.body.is_object()) {
          return send(Reply::error(400, "That request isn't valid JSON: it must be an object."), false);
        }
      }
    }
    stream_.expires_never();
    auto answer = std::make_shared<Answer>(shared_from_this());
    Respond respond = [answer](Reply r) { answer->give(std::move(r)); };
    try {
      (*handler_)(req, respond);
    } catch (const std::exception& e) {
      log_error("http", req.method + " " + log_path_ + " failed: " + e.what());
      respond(internal_error_reply());
    }
  }

  void upgrade() {
    Request& req = *request_;
    const UpgradeHandler* handler = server_->router.find_websocket(req);
    if (!handler) return send(not_found_reply(), false);
    UpgradeDecision decision;
    try {
      decision = (*handler)(req);
    } catch (const std::exception& e) {
      log_error("http", "upgrade " + log_path_ + " failed: " + e.what());
      return send(internal_error_reply(), false);
    }
    if (decision.refusal) return send(std::move(*decision.refusal), false);
    log_line(LogLevel::Info, "http", req.method + " " + log_path_ + " 101");

    stream_.expires_never();
    auto accepted = std::make_unique<AcceptedWebSocket>(WsStream(std::move(stream_)));
    WsStream& ws = accepted->ws;
    ws.set_option(websocket::stream_base::decorator([sub = decision.subprotocol](websocket::response_type& res) {
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    ws.async_accept(parser_->release(),
                    [accepted = std::move(accepted), open = std::move(decision.on_open)](beast::error_code e) mutable {
                      if (e || !open) return;
                      open(std::move(accepted));
                    });
  }

  void send(Reply reply, bool close_after) {
    // The body is referred to, not copied: a kept text (the machine list) goes out as it is.
    auto text = reply.text ? std::move(reply.text)
                           : std::make_shared<const std::string>(
                                 reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto res = std::make_shared<http::response<http::span_body<const char>>>(static_cast<http::status>(reply.status), 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    res->body() = {text->data(), text->size()};
    const bool keep = !close_after && parser_ && parser_->is_header_done() && parser_->get().keep_alive();
    res->keep_alive(keep);
    res->prepare_payload();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    log_line(LogLevel::Info, "http",
             (request_ ? request_->method : std::string("?")) + " " + (log_path_.empty() ? "?" : log_path_) + " " +
                 std::to_string(reply.status) + " " + std::to_string(ms.count()) + "ms");
    stream_.expires_after(patience());
    http::async_write(stream_, *res, [self = shared_from_this(), res, text, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keep) return self->linger_close();
      self->read_header();
    });
  }

  // Closing with unread input makes the kernel send a reset, which can destroy the reply
  // before the client reads it (a refused 10 MiB upload, say): stop sending, then read
  // and drop what still comes for a moment.
  void linger_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain_ = std::make_shared<std::array<char, 65536>>();
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Request> request_;  // lives until the next request, so async handlers may keep a reference
  const Handler* handler_ = nullptr;
  std::shared_ptr<std::array<char, 65536>> drain_;
  std::string log_path_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool trusted_ = false;  // a request on this connection carried the token
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(loops.next(), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(self, std::move(s))->run();
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      self->accept_failing = false;
      return self->accept();
    }
    // Out of descriptors (EMFILE, ENFILE) or memory: the same accept would fail again at once.
    if (!self->accept_failing) log_warn("http", "can't accept connections for now: " + ec.message());
    self->accept_failing = true;
    self->backoff.expires_after(kAcceptBackoff);
    self->backoff.async_wait([self](beast::error_code e) {
      if (!e && !self->stopping) self->accept();
    });
  });
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, const TokenCheck& token)
    : loops_(std::make_unique<ConnectionLoops>(kConnectionThreads)),
      impl_(std::make_shared<Impl>(io, router, token, *loops_)) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::shutdown() { loops_->stop(); }

cv::Result<std::uint16_t, std::string> HttpServer::listen() {
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return cv::make_error("can't listen on 127.0.0.1: " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  return impl_->port;
}

void HttpServer::start_accepting() {
  loops_->start();
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->accept(); });
}

void HttpServer::stop() {
  impl_->stopping = true;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(impl_->acceptor.get_executor(), [impl = impl_, done] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->backoff.cancel();
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(2));
}

}  // namespace cvd
