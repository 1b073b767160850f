#pragma once
// Bound ports of user-mode forwards, read from QEMU's "info usernet".

#include "config/qemu_argv.hpp"

#include <string>
#include <vector>

namespace cvd {

struct BoundForward {
  std::string netdev;  // "net0"
  std::string proto;   // "tcp" / "udp"
  std::string host_addr;
  std::int64_t host_port = 0;
  std::int64_t guest_port = 0;
};

std::vector<BoundForward> parse_usernet(const std::string& text);

// The configured forwards with the ports QEMU really bound (0 stays 0 when
// no matching line was found).
std::vector<PlannedForward> bind_forwards(std::vector<PlannedForward> planned, const std::vector<BoundForward>& bound);

}  // namespace cvd
