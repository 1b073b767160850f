/*
 * Decides how many password checks a source gets, when each runs, and which cookies are still
 * good. An attempt reserves its place in SignInLimiter::begin, waits its turn in CheckQueue, and
 * gives the place back through end or drop. A right password leads to SessionTable::create, and
 * check then keeps that cookie alive. Each class guards its state with its own mutex, and the
 * queue calls outside code only after releasing its lock.
 */
#include "lan/sign_in.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace cvd {

namespace {
constexpr std::size_t kMaxDevices = 4096;
constexpr std::size_t kCookieBytes = 32;

std::string base64url(const unsigned char* data, std::size_t n) {
  // 32 bytes need 4 * 11 = 44 characters, of which one is padding, so a cookie has 43.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}
}  // namespace

void SignInLimiter::prune_window(Device& d, Clock::time_point now) const {
  while (!d.failures.empty() && now - d.failures.front() >= kWindow) d.failures.pop_front();
  for (auto it = d.addresses.begin(); it != d.addresses.end();) {
    const Address& a = it->second;
    // An address being checked stays listed even without a failure, which is what holds a
    // neighbour to one attempt at a time.
    const bool gone = a.in_flight == 0 && (!a.last_failure || now - *a.last_failure >= kWindow);
    it = gone ? d.addresses.erase(it) : std::next(it);
  }
}

// Callers prune first, so an empty address list means no address is in flight or failed within the
// window. begin also uses this as its test for a first attempt.
bool SignInLimiter::forgettable(const Device& d, Clock::time_point now) const {
  return d.in_flight == 0 && d.addresses.empty() && (!d.last_failure || now - *d.last_failure >= kMemory);
}

bool SignInLimiter::all_used(Clock::time_point now) {
  while (!all_failures_.empty() && now - all_failures_.front() >= kWindow) all_failures_.pop_front();
  // Attempts in flight count as if they had failed: 7 failures with 3 checks running already make
  // 10.
  return all_failures_.size() + first_in_flight_ + again_in_flight_ >= kAllAttempts;
}

namespace {
template <typename Device>
bool checking(const Device& d) {
  return d.in_flight > 0 ||
         std::any_of(d.addresses.begin(), d.addresses.end(), [](const auto& a) { return a.second.in_flight > 0; });
}
}  // namespace

// Addresses sprayed from many sources must not grow the table without bound: the
// device whose last failure is oldest is forgotten (it gets a first attempt again).
void SignInLimiter::make_room(Clock::time_point now) {
  for (auto it = devices_.begin(); it != devices_.end();) {
    prune_window(it->second, now);
    it = forgettable(it->second, now) ? devices_.erase(it) : std::next(it);
  }
  if (devices_.size() < kMaxDevices) return;
  auto oldest = devices_.end();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    // Erasing a device in mid-check would make end return early, and the shared in-flight count
    // would never come down.
    if (checking(it->second)) continue;
    // An empty optional compares lower than any time, so a device without a recorded failure goes
    // first.
    if (oldest == devices_.end() || it->second.last_failure < oldest->second.last_failure) oldest = it;
  }
  if (oldest != devices_.end()) devices_.erase(oldest);
}

SignInLimiter::Admit SignInLimiter::begin(const SignInSource& from, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(from.device);
  if (it == devices_.end()) {
    if (devices_.size() >= kMaxDevices) make_room(now);
    it = devices_.emplace(from.device, Device{}).first;
  }
  Device& d = it->second;
  prune_window(d, now);
  const bool prefix = from.address != from.device;
  auto admitted = [&](Admit admit) {
    // A neighbour is left out of the device's own count, which is already used up, but still
    // counts for its address and for all devices.
    if (admit != Admit::Neighbour) ++d.in_flight;
    if (prefix) ++d.addresses[from.address].in_flight;
    ++(admit == Admit::First ? first_in_flight_ : again_in_flight_);
    return admit;
  };
  // Three failures and two checks running make 5, so a sixth attempt doesn't pass here. First is
  // decided before all_used is asked, which lets it through a used-up shared allowance. A second
  // attempt during that check is Again, because the device is no longer idle.
  if (d.failures.size() + d.in_flight < kAttempts) {
    if (forgettable(d, now)) return admitted(Admit::First);
    if (all_used(now)) return Admit::Refused;
    return admitted(Admit::Again);
  }
  // The device used up its attempts. Another address of its prefix that hasn't failed
  // lately, and isn't being checked, is another device as likely as not.
  if (!prefix || d.addresses.count(from.address) || all_used(now)) return Admit::Refused;
  return admitted(Admit::Neighbour);
}

// Undoes the counting done in begin, using the same `admit` to pick the counters. It may erase the
// device, so `it` and references into it must not be used afterwards.
void SignInLimiter::settle(std::map<std::string, Device>::iterator it, const SignInSource& from, Admit admit,
                           Clock::time_point now) {
  Device& d = it->second;
  if (admit != Admit::Neighbour && d.in_flight > 0) --d.in_flight;
  if (const auto a = d.addresses.find(from.address); a != d.addresses.end() && a->second.in_flight > 0) {
    --a->second.in_flight;
  }
  std::size_t& in_flight = admit == Admit::First ? first_in_flight_ : again_in_flight_;
  if (admit != Admit::Refused && in_flight > 0) --in_flight;
  prune_window(d, now);
  if (d.failures.empty() && forgettable(d, now)) devices_.erase(it);
}

void SignInLimiter::end(const SignInSource& from, Admit admit, bool password_right, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = devices_.find(from.device);
  if (it == devices_.end()) return;
  Device& d = it->second;
  if (password_right) {
    // A neighbour knowing the password says nothing about the address that failed.
    if (admit != Admit::Neighbour) {
      // Only the device's own record is cleared; its failures stay in all_failures_ until they age
      // out of the window.
      d.failures.clear();
      d.last_failure.reset();
    }
  } else {
    // The failure is recorded before settle runs, or settle could find the device forgettable and
    // erase it. A neighbour's failure counts against the whole prefix too.
    d.failures.push_back(now);
    d.last_failure = now;
    all_failures_.push_back(now);
    if (from.address != from.device) d.addresses[from.address].last_failure = now;
  }
  settle(it, from, admit, now);
}

void SignInLimiter::drop(const SignInSource& from, Admit admit, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = devices_.find(from.device);
  if (it != devices_.end()) settle(it, from, admit, now);
}

CheckQueue::CheckQueue(std::function<void(Task)> post, std::size_t at_once, std::size_t waiting)
    : post_(std::move(post)), at_once_(at_once), capacity_(waiting) {}

void CheckQueue::submit(bool first, Task run, Task busy) {
  Task now, turned_away;
  {
    std::lock_guard lock(mu_);
    if (running_ < at_once_) {
      ++running_;
      now = std::move(run);
    } else if (firsts_.size() + others_.size() < capacity_) {
      (first ? firsts_ : others_).push_back({std::move(run), std::move(busy)});
    } else if (first && !others_.empty()) {
      // When the queue is full, a first attempt pushes out the newest of the others, which has
      // waited least; with no others to push out it is turned away itself.
      turned_away = std::move(others_.back().busy);
      others_.pop_back();
      firsts_.push_back({std::move(run), std::move(busy)});
    } else {
      turned_away = std::move(busy);
    }
  }
  // Both calls happen without mu_, since a posted task ends in finished, which locks it again.
  if (now) start(std::move(now));
  if (turned_away) turned_away();
}

std::size_t CheckQueue::waiting() const {
  std::lock_guard lock(mu_);
  return firsts_.size() + others_.size();
}

void CheckQueue::start(Task run) {
  post_([this, run = std::move(run)] {
    run();
    finished();
  });
}

// A finished check hands its slot straight to the next one, so running_ drops only when both
// queues are empty.
void CheckQueue::finished() {
  Task next;
  {
    std::lock_guard lock(mu_);
    auto& from = !firsts_.empty() ? firsts_ : others_;
    if (from.empty()) {
      --running_;
      return;
    }
    next = std::move(from.front().run);
    from.pop_front();
  }
  start(std::move(next));
}

SessionTable::Digest SessionTable::digest(std::string_view cookie) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(), d.data());
  return d;
}

std::string SessionTable::create(Clock::time_point now) {
  unsigned char bytes[kCookieBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a sign-in cookie");
  const std::string cookie = base64url(bytes, sizeof bytes);
  std::lock_guard lock(mu_);
  for (auto it = last_used_.begin(); it != last_used_.end();) {
    it = now - it->second >= idle_ ? last_used_.erase(it) : std::next(it);
  }
  // check renews the time on every use, so the smallest time belongs to the session unused for
  // longest, not the one created first.
  if (last_used_.size() >= kMaxSessions) {
    last_used_.erase(std::min_element(last_used_.begin(), last_used_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  last_used_[digest(cookie)] = now;
  return cookie;
}

bool SessionTable::check(std::string_view cookie, Clock::time_point now) {
  // Cookies made here have 43 characters, so anything over 128 is rejected before hashing or
  // locking.
  if (cookie.empty() || cookie.size() > 128) return false;
  const Digest d = digest(cookie);
  std::lock_guard lock(mu_);
  const auto it = last_used_.find(d);
  if (it == last_used_.end()) return false;
  if (now - it->second >= idle_) {
    last_used_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

void SessionTable::end_all() {
  std::lock_guard lock(mu_);
  last_used_.clear();
}

// Gives 64 hex digits, high half of each byte first, so 0xa7 becomes "a7". It needs no table and
// doesn't tell whether the cookie is live.
std::string SessionTable::holder(std::string_view cookie) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest(cookie)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return last_used_.size();
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    // The last part has no semicolon, so find returns npos and min cuts it to the header's length;
    // pos then passes the end and the loop stops.
    const auto end = std::min(header.find(';', pos), header.size());
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    const auto eq = part.find('=');
    // The split is at the first '=', so a value may contain more of them. Names must match
    // exactly, and the first match wins.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace cvd
