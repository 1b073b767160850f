#pragma once
// Signing in from other devices: how many password checks a device may have, the order
// in which the checks run, and the sign-in cookies. All thread-safe, with the clock
// passed in so tests can move it.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvd {

using Clock = std::chrono::steady_clock;

// Who an attempt comes from, as the limits count it: the device (`sign_in_key`: an IPv4
// address, an IPv6 /64, this computer as one; or the device cookie of one that signed in
// before) and the address itself (`connection_key`; the same as the device for all but
// an IPv6 prefix).
struct SignInSource {
  std::string device;
  std::string address;
};

// Failed checks are counted per device and for all devices together, so spreading
// guesses over many addresses buys nothing:
// - a device may have 5 failures a minute;
// - all devices together 10 a minute, except that a device with no failure in the last
//   hour always gets its one attempt checked: a flood from elsewhere never shuts out a
//   device that hasn't failed, and each address it uses buys the flood one guess an hour;
// - once an IPv6 /64 has its 5, an address of it that hasn't failed within the minute
//   may still try, once at a time, within the allowance of all devices: a home network's
//   devices share one /64, and one of them guessing must not shut out the others. Their
//   right passwords don't clear the prefix's failures.
// A device that signed in before is counted by its device cookie, apart from its address.
// An attempt is counted before its (slow, memory-hungry) check runs, so attempts in
// flight use up the allowance too.
class SignInLimiter {
 public:
  static constexpr std::size_t kAttempts = 5;
  static constexpr std::size_t kAllAttempts = 10;
  static constexpr auto kWindow = std::chrono::minutes(1);
  static constexpr auto kMemory = std::chrono::hours(1);  // how long a failure marks a device

  enum class Admit {
    Refused,    // answer 429
    First,      // a device that hasn't failed lately: checked ahead of the others
    Again,
    Neighbour,  // another address of a /64 that used up its attempts
  };
  Admit begin(const SignInSource& from, Clock::time_point now);
  // `admit` is what begin returned for this attempt.
  void end(const SignInSource& from, Admit admit, bool password_right, Clock::time_point now);
  // An attempt that never got checked (the engine was too busy): it doesn't count.
  void drop(const SignInSource& from, Admit admit, Clock::time_point now);

 private:
  struct Address {
    std::optional<Clock::time_point> last_failure;
    std::size_t in_flight = 0;
  };
  struct Device {
    std::deque<Clock::time_point> failures;  // within kWindow
    std::optional<Clock::time_point> last_failure;
    std::size_t in_flight = 0;
    std::map<std::string, Address> addresses;  // of a prefix: failed within kWindow, or being checked
  };
  void prune_window(Device& d, Clock::time_point now) const;
  bool forgettable(const Device& d, Clock::time_point now) const;
  bool all_used(Clock::time_point now);
  void make_room(Clock::time_point now);
  void settle(std::map<std::string, Device>::iterator it, const SignInSource& from, Admit admit,
              Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::deque<Clock::time_point> all_failures_;  // within kWindow
  std::size_t first_in_flight_ = 0, again_in_flight_ = 0;
};

// Password checks waiting for their turn: only a few run at once (each takes 32 MiB),
// a device's first attempt goes ahead of every attempt from a device that has failed,
// and when the queue is full a first attempt takes the place of the newest of those.
class CheckQueue {
 public:
  using Task = std::function<void()>;
  // `post` runs a task on a thread that may block.
  CheckQueue(std::function<void(Task)> post, std::size_t at_once, std::size_t waiting);

  // `run` is posted now or later; `busy` is called instead when the check is turned away.
  void submit(bool first, Task run, Task busy);
  std::size_t waiting() const;

 private:
  struct Entry {
    Task run, busy;
  };
  void start(Task run);
  void finished();

  const std::function<void(Task)> post_;
  const std::size_t at_once_, capacity_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<Entry> firsts_, others_;
};

// Sign-in cookies: 32 random bytes each, of which only the SHA-256 is kept; a cookie
// ends after `idle` without use (12 hours for a session), or with all the others
// (password changed, access off).
class SessionTable {
 public:
  static constexpr auto kIdle = std::chrono::hours(12);
  static constexpr std::size_t kMaxSessions = 256;  // the oldest goes first

  explicit SessionTable(Clock::duration idle = kIdle) : idle_(idle) {}

  // The new cookie value (base64url, no padding).
  std::string create(Clock::time_point now);
  // True when `cookie` names a live session; its idle time starts again.
  bool check(std::string_view cookie, Clock::time_point now);
  void end_all();
  std::size_t size() const;
  // What names the cookie's holder without holding the cookie (its SHA-256 in hex).
  static std::string holder(std::string_view cookie);

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view cookie);

  const Clock::duration idle_;
  mutable std::mutex mu_;
  std::map<Digest, Clock::time_point> last_used_;
};

// The value of cookie `name` in a Cookie header ("a=1; corrivan_session=xyz").
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace cvd
