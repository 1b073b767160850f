/*
 * Checks how the port forwards a machine asked for are matched with the ones QEMU reports as
 * bound. The monitor's text is first parsed into one entry per host forward, and those entries
 * then fill in the host ports that were left at 0 in the plan. The results keep the order of the
 * plan, so the tests compare them by index.
 */
#include "vm/usernet_forwards.hpp"

#include <gtest/gtest.h>

namespace cvd {
namespace {

// As QEMU 7.2 prints it, line ends included.
const char* kInfo =
    "Hub -1 (net0):\r\n"
    "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n"
    "  TCP[HOST_FORWARD]   8       127.0.0.1 40159       10.0.2.15    22     0     0\r\n"
    "  UDP[HOST_FORWARD]   3       127.0.0.1 35216       10.0.2.15    53     0     0\r\n"
    "  TCP[ESTABLISHED]   12       10.0.2.15 51000   93.184.216.34   443     0     0\r\n"
    "Hub -1 (net1):\r\n"
    "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n"
    "  TCP[HOST_FORWARD]   9       127.0.0.1  8080       10.0.2.15    80     0     0\r\n";

TEST(Usernet, HostForwardLinesOnly) {
  auto b = parse_usernet(kInfo);
  // Of the four connection rows the ESTABLISHED one is dropped. The "Hub" line above a row gives
  // its netdev.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].netdev, "net0");
  EXPECT_EQ(b[0].proto, "tcp");
  EXPECT_EQ(b[0].host_port, 40159);
  EXPECT_EQ(b[1].proto, "udp");
  EXPECT_EQ(b[2].netdev, "net1");
  EXPECT_EQ(b[2].guest_port, 80);
}

TEST(Usernet, AutomaticPortsTakeTheBoundOnes) {
  // A host port of 0 asks for an automatic one; the number after it is the guest port.
  std::vector<PlannedForward> planned{{"SSH", "tcp", "127.0.0.1", 0, 22, "net0"},
                                      {"DNS", "udp", "127.0.0.1", 0, 53, "net0"},
                                      {"Web", "tcp", "127.0.0.1", 8080, 80, "net1"},
                                      {"Gone", "tcp", "127.0.0.1", 0, 25, "net0"}};
  auto r = bind_forwards(planned, parse_usernet(kInfo));
  EXPECT_EQ(r[0].host_port, 40159);
  EXPECT_EQ(r[1].host_port, 35216);
  EXPECT_EQ(r[2].host_port, 8080);
  // No row forwards guest port 25, so the entry stays in the result with port 0.
  EXPECT_EQ(r[3].host_port, 0);
  EXPECT_EQ(r[0].label, "SSH");

  // Two cards forwarding the same guest port: each takes the port bound on its own network.
  const char* two_cards =
      "Hub -1 (net1):\r\n"
      "  TCP[HOST_FORWARD]   9       127.0.0.1 41000       10.0.3.15    22     0     0\r\n"
      "Hub -1 (net0):\r\n"
      "  TCP[HOST_FORWARD]   8       127.0.0.1 40000       10.0.2.15    22     0     0\r\n";
  std::vector<PlannedForward> both{{"First", "tcp", "127.0.0.1", 0, 22, "net0"},
                                   {"Second", "tcp", "127.0.0.1", 0, 22, "net1"}};
  // The listing names net1 first, so matching by protocol and guest port alone would hand 41000 to
  // "First".
  r = bind_forwards(both, parse_usernet(two_cards));
  EXPECT_EQ(r[0].host_port, 40000);
  EXPECT_EQ(r[1].host_port, 41000);
}

}  // namespace
}  // namespace cvd
