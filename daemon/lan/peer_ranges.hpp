#pragma once
// Which peers may reach the HTTPS listener: this computer and the local network
// (loopback, private and link-local ranges), nothing routed from further away.

#include <string>

#include <boost/asio/ip/address.hpp>

namespace cvd {

// An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

bool is_local_network_peer(const boost::asio::ip::address& address);

}  // namespace cvd
