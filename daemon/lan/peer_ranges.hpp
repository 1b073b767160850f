#pragma once
// Which peers may reach the HTTPS listener: this computer and the local network
// (loopback, private and link-local ranges), nothing routed from further away.

#include <string>

#include <boost/asio/ip/address.hpp>

namespace cvd {

// An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

bool is_local_network_peer(const boost::asio::ip::address& address);

// Who counts as one device. This computer is one, whichever of 127.0.0.0/8 and ::1 it
// uses; otherwise an address is one device for holding connections, and for counting
// wrong passwords an IPv6 address stands for its whole /64 (a device may take any
// address of its prefix).
std::string connection_key(const boost::asio::ip::address& address);
std::string sign_in_key(const boost::asio::ip::address& address);

}  // namespace cvd
