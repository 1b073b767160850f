#pragma once
// This computer's addresses on the local network, as other devices reach it.

#include <string>
#include <vector>

namespace cvd {

struct LanAddresses {
  std::vector<std::string> ipv4;  // private ranges (10/8, 172.16/12, 192.168/16), interface order
  std::vector<std::string> ipv6;  // unique-local (fc00::/7)
  bool operator==(const LanAddresses&) const = default;
};

LanAddresses lan_addresses();

}  // namespace cvd
