/*
 * Reads the text of QEMU's user network listing into BoundForward rows, then bind_forwards pairs
 * those rows with the planned forwards to fill in the host ports. The pairing follows the order of
 * both lists.
 */
#include "vm/usernet_forwards.hpp"

#include <algorithm>
#include <sstream>

namespace cvd {

std::vector<BoundForward> parse_usernet(const std::string& text) {
  std::vector<BoundForward> out;
  std::istringstream in(text);
  std::string line, netdev;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t open = line.find('(');
    if (line.rfind("Hub", 0) == 0 && open != std::string::npos) {
      std::size_t close = line.find(')', open);
      // "Hub -1 (net0):" sets netdev to "net0", which the forward lines below it carry until the
      // next heading.
      netdev = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      continue;
    }
    std::size_t tag = line.find("[HOST_FORWARD]");
    if (tag == std::string::npos) continue;
    std::string proto = line.substr(0, tag);
    proto.erase(0, proto.find_first_not_of(' '));
    std::transform(proto.begin(), proto.end(), proto.begin(), ::tolower);
    // 14 is the length of "[HOST_FORWARD]". A row whose five fields don't parse is skipped.
    std::istringstream rest(line.substr(tag + 14));
    std::string fd, src, dst;
    std::int64_t sport = 0, dport = 0;
    if (!(rest >> fd >> src >> sport >> dst >> dport)) continue;
    out.push_back({netdev, proto, src, sport, dport});
  }
  return out;
}

std::vector<PlannedForward> bind_forwards(std::vector<PlannedForward> planned, const std::vector<BoundForward>& bound) {
  std::vector<bool> used(bound.size(), false);
  for (auto& p : planned) {
    // Each bound row serves one plan: two plans for guest port 22 with host port 0 get the first
    // and second matching rows.
    for (std::size_t i = 0; i < bound.size(); ++i) {
      const BoundForward& b = bound[i];
      if (used[i] || b.proto != p.proto || b.guest_port != p.guest_port) continue;
      if (!p.netdev.empty() && b.netdev != p.netdev) continue;
      if (p.host_port != 0 && b.host_port != p.host_port) continue;
      used[i] = true;
      p.host_port = b.host_port;
      break;
    }
  }
  return planned;
}

}  // namespace cvd
