#include "lan/peer_ranges.hpp"

#include <algorithm>

namespace cvd {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_local_network_peer(const ip::address& peer) {
  const ip::address a = unmapped(peer);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127                                  // loopback
           || b[0] == 10                                // 10.0.0.0/8
           || (b[0] == 172 && (b[1] & 0xf0) == 16)      // 172.16.0.0/12
           || (b[0] == 192 && b[1] == 168)              // 192.168.0.0/16
           || (b[0] == 169 && b[1] == 254);             // link-local
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_loopback()                               // ::1
         || (b[0] & 0xfe) == 0xfc                       // unique local fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);    // link-local fe80::/10
}

namespace {
bool is_this_computer(const ip::address& a) {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6().is_loopback();
}
}  // namespace

std::string connection_key(const ip::address& peer) {
  const ip::address a = unmapped(peer);
  return is_this_computer(a) ? "loopback" : a.to_string();
}

std::string sign_in_key(const ip::address& peer) {
  const ip::address a = unmapped(peer);
  if (is_this_computer(a)) return "loopback";
  // This is the same text connection_key gives, which is how SignInLimiter::begin knows that no
  // prefix with several addresses is involved.
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  // Clearing the low 64 bits gives 2001:db8:1:2::7 and 2001:db8:1:2:a::9 the one key
  // 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace cvd
