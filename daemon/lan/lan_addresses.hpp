#pragma once
// This computer's addresses on the local network, as other devices reach it.

#include <cstdint>
#include <string>
#include <vector>

namespace cvd {

struct LanAddresses {
  std::vector<std::string> ipv4;  // private ranges (10/8, 172.16/12, 192.168/16), interface order
  std::vector<std::string> ipv6;  // unique-local (fc00::/7)
  bool operator==(const LanAddresses&) const = default;
};

LanAddresses lan_addresses();

// Where other devices reach this computer: the announced name (when there is one), then
// each address; IPv6 ones in brackets.
std::vector<std::string> reach_urls(const std::string& mdns_name, const LanAddresses& addresses, std::uint16_t port);

}  // namespace cvd
