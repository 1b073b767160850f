/*
 * Reads the system's interface list and keeps the private IPv4 and unique-local IPv6 addresses as
 * text, which reach_urls() then turns into HTTPS addresses. A failed lookup gives empty lists.
 */
#include "lan/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace cvd {

LanAddresses lan_addresses() {
  LanAddresses out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is tested before its family
    // is read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
      // The mask keeps the upper four bits of the second byte: 172.31 gives 16 and passes, 172.32
      // gives 32 and doesn't.
      const bool private_range = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
      if (!private_range || !::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      if (std::find(out.ipv4.begin(), out.ipv4.end(), text) == out.ipv4.end()) out.ipv4.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // Clearing the lowest bit lets both fc and fd through; link-local fe80 stays fe and is
      // skipped.
      if ((sin6->sin6_addr.s6_addr[0] & 0xfe) != 0xfc) continue;
      if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      if (std::find(out.ipv6.begin(), out.ipv6.end(), text) == out.ipv6.end()) out.ipv6.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> reach_urls(const std::string& mdns_name, const LanAddresses& addresses, std::uint16_t port) {
  const std::string end = ":" + std::to_string(port) + "/";
  std::vector<std::string> urls;
  if (!mdns_name.empty()) urls.push_back("https://" + mdns_name + end);
  for (const auto& a : addresses.ipv4) urls.push_back("https://" + a + end);
  for (const auto& a : addresses.ipv6) urls.push_back("https://[" + a + "]" + end);
  return urls;
}

}  // namespace cvd
