#include "lan/sign_in.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace cvd {

namespace {
constexpr std::size_t kMaxPeers = 4096;
constexpr std::size_t kCookieBytes = 32;

std::string base64url(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}
}  // namespace

void SignInLimiter::prune(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& f = it->second.failures;
    while (!f.empty() && now - f.front() >= kWindow) f.pop_front();
    it = f.empty() && it->second.in_flight == 0 ? peers_.erase(it) : std::next(it);
  }
}

bool SignInLimiter::begin(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) prune(now);
    // Addresses sprayed from a large IPv6 range must not grow this without bound.
    if (peers_.size() >= kMaxPeers) return false;
    it = peers_.emplace(peer, Peer{}).first;
  }
  Peer& p = it->second;
  while (!p.failures.empty() && now - p.failures.front() >= kWindow) p.failures.pop_front();
  if (p.failures.size() + p.in_flight >= kAttempts) return false;
  ++p.in_flight;
  return true;
}

void SignInLimiter::end(const std::string& peer, bool password_right, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  Peer& p = it->second;
  if (p.in_flight > 0) --p.in_flight;
  if (password_right) {
    p.failures.clear();
  } else {
    p.failures.push_back(now);
  }
  if (p.failures.empty() && p.in_flight == 0) peers_.erase(it);
}

void SignInLimiter::drop(const std::string& peer) {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (it->second.in_flight > 0) --it->second.in_flight;
  if (it->second.failures.empty() && it->second.in_flight == 0) peers_.erase(it);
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
    it = now - it->second >= kIdle ? last_used_.erase(it) : std::next(it);
  }
  if (last_used_.size() >= kMaxSessions) {
    last_used_.erase(std::min_element(last_used_.begin(), last_used_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  last_used_[digest(cookie)] = now;
  return cookie;
}

bool SessionTable::check(std::string_view cookie, Clock::time_point now) {
  if (cookie.empty() || cookie.size() > 128) return false;
  const Digest d = digest(cookie);
  std::lock_guard lock(mu_);
  const auto it = last_used_.find(d);
  if (it == last_used_.end()) return false;
  if (now - it->second >= kIdle) {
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

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return last_used_.size();
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    const auto end = std::min(header.find(';', pos), header.size());
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace cvd
