#pragma once
// Signing in from other devices: how many password checks a peer may have, and the
// sign-in cookies. Both thread-safe, with the clock passed in so tests can move it.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvd {

using Clock = std::chrono::steady_clock;

// At most 5 failed checks a minute per peer address. An attempt is counted before its
// (slow, memory-hungry) check runs, so attempts in flight use up the allowance too:
// 100 parallel wrong passwords from one peer run 5 checks, the rest are refused at once.
class SignInLimiter {
 public:
  static constexpr std::size_t kAttempts = 5;
  static constexpr auto kWindow = std::chrono::minutes(1);

  // True: go ahead and check (then call end). False: refuse with 429.
  bool begin(const std::string& peer, Clock::time_point now);
  void end(const std::string& peer, bool password_right, Clock::time_point now);
  // An attempt that never got checked (the engine was too busy): it doesn't count.
  void drop(const std::string& peer);

 private:
  struct Peer {
    std::deque<Clock::time_point> failures;
    std::size_t in_flight = 0;
  };
  void prune(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Peer> peers_;
};

// Sign-in cookies: 32 random bytes each, of which only the SHA-256 is kept; a cookie
// ends after 12 hours without use, or with all the others (password changed, access off).
class SessionTable {
 public:
  static constexpr auto kIdle = std::chrono::hours(12);
  static constexpr std::size_t kMaxSessions = 256;  // the oldest goes first

  // The new cookie value (base64url, no padding).
  std::string create(Clock::time_point now);
  // True when `cookie` names a live session; its idle time starts again.
  bool check(std::string_view cookie, Clock::time_point now);
  void end_all();
  std::size_t size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view cookie);

  mutable std::mutex mu_;
  std::map<Digest, Clock::time_point> last_used_;
};

// The value of cookie `name` in a Cookie header ("a=1; corrivan_session=xyz").
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace cvd
