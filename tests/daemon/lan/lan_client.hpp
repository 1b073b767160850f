#pragma once
// Talking to the engine as another device would: HTTPS and WSS on loopback to the
// remote-access listener, with the sign-in cookie, a chosen Host and Origin.

#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/engine_fixture.hpp"

namespace cvtest {

namespace ssl = boost::asio::ssl;

// A port nothing listens on right now (bound and released).
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

// Turns remote access on with `password` on `port`; the reply of the PUT.
inline HttpReply enable_remote_access(EngineProcess& engine, const std::string& password, std::uint16_t port) {
  return engine.put("api/settings",
                    nlohmann::json{{"lan", {{"enabled", true}, {"password", password}, {"port", port}}}}.dump());
}

// An engine with remote access on, at a port of its own.
struct RemoteEngine {
  explicit RemoteEngine(EngineOptions options = {}) : engine(root, std::move(options)) {}
  bool start() {
    if (!engine.wait_ready()) return false;
    enabled = enable_remote_access(engine, password, port);
    return enabled.status == 200;
  }
  const std::string password = "correct horse battery";
  EngineRoot root;
  EngineProcess engine;
  std::uint16_t port = free_port();
  HttpReply enabled;
};

struct LanReply : HttpReply {
  std::string set_cookie;                // the first Set-Cookie
  std::vector<std::string> set_cookies;  // all of them
};

// The value a Set-Cookie line gives cookie `name`, or "".
inline std::string cookie_set(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& line : lines) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1, line.find(';') - name.size() - 1);
  }
  return "";
}

inline std::string sha256_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  char hex[4];
  std::string out;
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    out += (out.empty() ? "" : ":") + std::string(hex);
  }
  return out;
}

// One keep-alive HTTPS connection; the certificate is not verified (the test compares
// its fingerprint instead, as a user does).
class HttpsConnection {
 public:
  explicit HttpsConnection(std::uint16_t port, std::string host = "") : port_(port), host_(std::move(host)) {
    if (host_.empty()) host_ = "127.0.0.1:" + std::to_string(port);
    tls_.set_verify_mode(ssl::verify_none);
  }

  // False when no TLS connection could be made (nothing listens, or it was refused).
  bool connect() {
    namespace ip = boost::asio::ip;
    try {
      stream_.emplace(io_, tls_);
      std::string server = server_address;
      if (!source_address.empty()) {
        const auto source = ip::make_address(source_address);
        auto& socket = boost::beast::get_lowest_layer(*stream_).socket();
        socket.open(source.is_v6() ? ip::tcp::v6() : ip::tcp::v4());
        if (source.is_v6()) {
          // The private network routes all of fd00:77::/32 here without naming each address.
          const int on = 1;
          ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
          if (server.empty()) server = "::1";
        }
        socket.bind({source, 0});
      }
      if (server.empty()) server = "127.0.0.1";
      boost::beast::get_lowest_layer(*stream_).connect(ip::tcp::endpoint(ip::make_address(server), port_));
      boost::beast::get_lowest_layer(*stream_).expires_after(20s);
      stream_->handshake(ssl::stream_base::client);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      stream_.reset();
      return false;
    }
  }

  LanReply send(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                const std::map<std::string, std::string>& headers = {}) {
    namespace http = boost::beast::http;
    LanReply reply;
    try {
      if (!stream_ && !connect()) {
        reply.error = error;
        return reply;
      }
      http::request<http::string_body> req(http::string_to_verb(method), "/" + path, 11);
      req.set(http::field::host, host_);
      std::string cookies;
      if (!cookie.empty()) cookies = "corrivan_session=" + cookie;
      if (!device_cookie.empty() && path == "api/login") {
        cookies += (cookies.empty() ? "" : "; ") + std::string("corrivan_device=") + device_cookie;
      }
      if (!cookies.empty()) req.set(http::field::cookie, cookies);
      for (const auto& [k, v] : headers) req.set(k, v);
      if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *body;
      }
      req.keep_alive(true);
      req.prepare_payload();
      boost::beast::get_lowest_layer(*stream_).expires_after(60s);
      http::write(*stream_, req);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(*stream_, buffer, res);
      reply.status = res.result_int();
      reply.body = res.body();
      reply.content_type = std::string(res[http::field::content_type]);
      reply.cache_control = std::string(res[http::field::cache_control]);
      reply.set_cookie = std::string(res[http::field::set_cookie]);
      for (auto it = res.find(http::field::set_cookie); it != res.end() && it->name() == http::field::set_cookie; ++it)
        reply.set_cookies.emplace_back(it->value());
      if (!res.keep_alive()) stream_.reset();
    } catch (const std::exception& e) {
      reply.error = e.what();
      stream_.reset();
    }
    return reply;
  }

  // Signs in; keeps the cookies for the next requests (the device cookie only for the
  // next sign-in, as a browser does with its path). The reply of api/login.
  LanReply sign_in(const std::string& password) {
    auto r = send("POST", "api/login", nlohmann::json{{"password", password}}.dump());
    if (r.status == 200) {
      if (auto session = cookie_set(r.set_cookies, "corrivan_session"); !session.empty()) cookie = session;
      if (auto device = cookie_set(r.set_cookies, "corrivan_device"); !device.empty()) device_cookie = device;
    }
    return r;
  }

  // Writes bytes as they are (a request sent in pieces); false once the connection is gone.
  bool write_raw(const std::string& bytes) {
    try {
      if (!stream_ && !connect()) return false;
      boost::asio::write(*stream_, boost::asio::buffer(bytes));
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      stream_.reset();
      return false;
    }
  }

  // True once the engine ends this connection (within `deadline`); false when it is
  // still open then (the connection is given up either way).
  bool wait_closed(std::chrono::milliseconds deadline) {
    if (!stream_) return true;
    auto& tcp = boost::beast::get_lowest_layer(*stream_);
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::array<char, 4096> buf;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      tcp.expires_after(left);
      boost::system::error_code result = boost::asio::error::would_block;
      stream_->async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { result = ec; });
      io_.restart();
      io_.run();
      if (result == boost::beast::error::timeout) break;
      if (result) {
        stream_.reset();
        return true;
      }
      // Bytes after the reply (a session ticket): read on.
    }
    stream_.reset();
    return false;
  }

  std::string served_fingerprint() {
    if (!stream_ && !connect()) return "";
    X509* cert = SSL_get1_peer_certificate(stream_->native_handle());
    if (!cert) return "";
    const std::string fp = sha256_fingerprint(cert);
    X509_free(cert);
    return fp;
  }

  std::string cookie;
  std::string device_cookie;  // sent with sign-ins
  std::string error;
  std::string source_address;  // e.g. 10.77.0.7: another device, as far as the engine can tell
  std::string server_address;  // where to connect: 127.0.0.1 (::1 from an IPv6 source) unless set

 private:
  boost::asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
  std::uint16_t port_;
  std::string host_;
};

// Devices sending wrong passwords over and over, each from its own address and on its
// own connection, each sending its next as soon as it has its answer, until stopped.
class SignInFlood {
 public:
  SignInFlood(std::uint16_t port, const std::vector<std::string>& sources) : failed_(sources.size()) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      threads_.emplace_back([this, port, i, source = sources[i]] {
        HttpsConnection device(port);
        device.source_address = source;
        while (!stop_) {
          const unsigned status = device.sign_in("a wrong password").status;
          if (status == 401 && !failed_[i].exchange(true)) ++devices_failed_;
          if (status == 401) ++wrong_;
          if (status == 429) ++refused_;
          if (status != 401 && status != 429) ++unanswered_;
          ++answers_;
        }
      });
    }
  }
  ~SignInFlood() { stop(); }
  SignInFlood(const SignInFlood&) = delete;
  SignInFlood& operator=(const SignInFlood&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Devices that got a 401 at least once (from then on, each is limited).
  std::size_t devices_failed() const { return devices_failed_; }
  std::size_t answers() const { return answers_; }
  std::size_t unanswered() const { return unanswered_; }
  std::size_t wrong() const { return wrong_; }      // checked and refused (401)
  std::size_t refused() const { return refused_; }  // not checked (429)

 private:
  std::vector<std::atomic<bool>> failed_;
  std::atomic<std::size_t> devices_failed_{0}, answers_{0}, unanswered_{0}, wrong_{0}, refused_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The event stream (or a console) over WSS.
class SecureWebSocket {
 public:
  SecureWebSocket() { tls_.set_verify_mode(ssl::verify_none); }

  bool connect(std::uint16_t port, const std::string& path, const std::string& cookie, const std::string& origin,
               const std::optional<std::string>& subprotocol = {}) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    try {
      boost::beast::get_lowest_layer(ws_).connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      ws_.next_layer().handshake(ssl::stream_base::client);
      ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (!cookie.empty()) req.set(http::field::cookie, "corrivan_session=" + cookie);
        if (!origin.empty()) req.set(http::field::origin, origin);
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
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  // The next message, or nothing after `deadline` or when the stream ends.
  std::optional<std::string> read_text(std::chrono::milliseconds deadline = 10s) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(deadline);
    if (!result) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).close(ignored);
      io_.restart();
      io_.run_for(1s);
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  unsigned refused_status = 0;
  std::string refused_body;
  std::string error;

 private:
  boost::asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> ws_{io_, tls_};
};

}  // namespace cvtest
