#pragma once
// The HTTPS listener for other devices, on 0.0.0.0 and [::] at `lan.port`. It ends TLS,
// serves the page of daemon/data/web/ and the sign-in, checks the peer's range, the
// Host, the sign-in cookie, the allow-list and (for upgrades) the Origin, and hands every
// allowed call to the loopback server with the engine's token, so routing, limits, body
// rules and the WebSocket streams stay in one place. The token never comes from outside:
// an Authorization header sent over HTTPS is dropped, only the cookie counts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/result.hpp"

namespace boost::asio {
class io_context;
namespace ip {
class address;
}
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace cvd {

enum class SignInResult { Right, Wrong, TooMany, Busy };

// How long a connection may take. One that isn't signed in gets little time: a device
// without the password can't hold connections by sending a request now and then.
struct LanTimes {
  std::chrono::milliseconds handshake{5000};         // the TLS handshake
  std::chrono::milliseconds unproven_idle{10000};    // not signed in: waiting for and reading a request, writing a reply
  std::chrono::milliseconds signed_in_idle{120000};  // the same once signed in
};
// The defaults, with the idle time of connections not signed in from the test engine's
// seams when it has one (short, to see a connection closed, or the signed-in time, so
// that nothing is closed while a slow machine runs the test; at most that). Never from
// a peer or a file.
LanTimes lan_times();

struct LanServerHooks {
  // True when `host` (a Host header: name or address with the port) is one this computer serves.
  std::function<bool(std::string_view host)> host_served;
  // What a right password gives: the session's cookie, and a device cookie when the
  // device brought no live one.
  struct SignedIn {
    std::string session;
    std::string device;
  };
  // Checks a password from `peer`, which sent `device` (its device cookie, or "");
  // `done` gets the result and, when right, the cookies.
  std::function<void(const boost::asio::ip::address& peer, std::string password, std::string device,
                     std::function<void(SignInResult, SignedIn)> done)>
      sign_in;
  std::function<bool(std::string_view cookie)> session_valid;
};

class LanServer {
 public:
  LanServer(boost::asio::io_context& io, std::uint16_t loopback_port, std::string token, LanServerHooks hooks,
            LanTimes times = {});
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // Binds 0.0.0.0:port and [::]:port (IPV6_V6ONLY; skipped where the computer has no IPv6).
  cv::Result<cv::Unit, std::string> listen(std::uint16_t port);
  std::uint16_t port() const;
  void start(std::shared_ptr<boost::asio::ssl::context> tls);
  // New connections use this certificate; open ones keep theirs.
  void set_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Ends every open connection (sign-ins ended: the page must sign in again).
  void close_connections();
  // Closes the listeners and every connection.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace cvd
