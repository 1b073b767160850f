// Addresses, commands and summaries of the Forwarded ports card.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pages/vm_tools/forwarded_ports.hpp"

namespace {

using nlohmann::json;

// The protocol is fixed to tcp, so a test that needs another one sets the field afterwards.
// Leaving out the label gives an absent one, which is distinct from an empty string; the signature
// test below relies on that difference.
cv::RuntimeForward forward(std::optional<std::string> addr, std::int64_t host_port, std::int64_t guest_port,
                           std::optional<std::string> label = std::nullopt) {
  return cv::RuntimeForward{std::move(label), std::string("tcp"), std::move(addr), host_port, guest_port};
}

// Each row feeds one host address through every formatter. Brackets are needed wherever host and
// port share one string, since the colons of ::1 would run into the one before 2222. ssh takes its
// port through -p, so its host stays bare, and brackets already present in the input are stripped
// for it.
TEST(ForwardedPorts, AddressesAndCommandsKeepIpv6HostsApartFromPorts) {
  struct Case {
    const char* name;
    std::optional<std::string> addr;
    std::string address, ssh, rdp, uri;
  };
  const Case cases[] = {
      {"no address is loopback", std::nullopt, "127.0.0.1:2222", "ssh -p 2222 ada@127.0.0.1",
       "xfreerdp /v:127.0.0.1:2222", "rdp://127.0.0.1:2222"},
      {"empty address is loopback", std::string(), "127.0.0.1:2222", "ssh -p 2222 ada@127.0.0.1",
       "xfreerdp /v:127.0.0.1:2222", "rdp://127.0.0.1:2222"},
      {"IPv4", std::string("192.168.1.5"), "192.168.1.5:2222", "ssh -p 2222 ada@192.168.1.5",
       "xfreerdp /v:192.168.1.5:2222", "rdp://192.168.1.5:2222"},
      {"IPv6 loopback", std::string("::1"), "[::1]:2222", "ssh -p 2222 ada@::1", "xfreerdp /v:[::1]:2222",
       "rdp://[::1]:2222"},
      {"IPv6 already bracketed", std::string("[fe80::1]"), "[fe80::1]:2222", "ssh -p 2222 ada@fe80::1",
       "xfreerdp /v:[fe80::1]:2222", "rdp://[fe80::1]:2222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::RuntimeForward f = forward(c.addr, 2222, 22);
    // The RDP helpers take this finished address, not the forward, so a bracketing mistake here
    // would show up in the command, the URI and both argument lists.
    const std::string address = cv::forward_address(f);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(cv::ssh_command(f, "ada"), c.ssh);
    EXPECT_EQ(cv::rdp_command(address), c.rdp);
    EXPECT_EQ(cv::rdp_uri(address), c.uri);
    EXPECT_EQ(cv::rdp_client_argv("xfreerdp", address), (std::vector<std::string>{"xfreerdp", "/v:" + c.address}));
    EXPECT_EQ(cv::rdp_client_argv("remmina", address), (std::vector<std::string>{"remmina", "-c", c.uri}));
  }
}

// A host port of 0 means no port is bound yet, so such an entry is left out. The machine is in the
// running state throughout, which leaves the forwards as the only thing that varies.
TEST(ForwardedPorts, OnlyForwardsWithABoundHostPortAreLive) {
  cv::VmSummary vm;
  vm.state = cv::MachineState::from_wire("running");
  EXPECT_TRUE(cv::live_forwards(vm).empty());  // no list at all
  vm.forwards = std::vector<cv::RuntimeForward>{forward(std::nullopt, 0, 80), forward(std::nullopt, 2222, 22),
                                                forward(std::nullopt, 3390, 3389)};
  const auto live = cv::live_forwards(vm);
  // Three entries go in and the one with host port 0 drops out. The other two keep their order, so
  // 2222 comes first and guest port 3389 second. The size is asserted because the indexing below
  // would be out of bounds on a shorter list.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].host_port, 2222);
  EXPECT_EQ(live[1].guest_port, 3389);
}

TEST(ForwardedPorts, ConfiguredForwardsAreReadDefensively) {
  // Bad data is placed at each level: a network card that is a string, a forwards value that is
  // not an array, a card without forwards, and entries with fields of the wrong type.
  const json config = {
      {"nics",
       {{{"forwards",
          {{{"guest_port", 3389}, {"host_port", 3390}, {"label", "Desktop"}},
           {{"guest_port", 22.9}, {"host_port", "2222"}, {"label", 5}},
           "not an object"}}},
        "not a nic",
        {{"forwards", "not an array"}},
        {{"model", "e1000"}},
        {{"forwards", {{{"guest_port", 18446744073709551615ull}, {"host_port", -4}}}}}}}};
  const auto f = cv::configured_forwards(config);
  // The first card gives three entries and the last one gives one. The three cards between them
  // add nothing. An entry that isn't an object still takes a place in the result, marked by
  // is_object.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].guest_port, 3389);
  EXPECT_EQ(f[0].host_port, 3390);
  EXPECT_EQ(f[0].label, "Desktop");
  EXPECT_EQ(f[1].guest_port, 22);  // truncated toward zero
  EXPECT_EQ(f[1].host_port, 0);    // a string is no number
  EXPECT_EQ(f[1].label, "");
  EXPECT_FALSE(f[2].is_object);
  // 18446744073709551615 doesn't fit a signed 64-bit integer, so it is clamped to the maximum
  // instead of wrapping to -1. The negative host port fits and passes through unchanged.
  EXPECT_EQ(f[3].guest_port, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f[3].host_port, -4);
  // Here nics is an object instead of an array, which reads as no forwards, just as a null
  // configuration does.
  EXPECT_TRUE(cv::configured_forwards(json{{"nics", {{"forwards", 1}}}}).empty());
  EXPECT_TRUE(cv::configured_forwards(json()).empty());
}

// A non-empty string is the one form accepted. An empty name, a number, a cloud_init that isn't an
// object and a null configuration fall back to "user", so the ssh command has a login name to use.
TEST(ForwardedPorts, CloudInitUser) {
  EXPECT_EQ(cv::cloud_init_user(json{{"cloud_init", {{"user", "ada"}}}}), "ada");
  EXPECT_EQ(cv::cloud_init_user(json{{"cloud_init", {{"user", ""}}}}), "user");
  EXPECT_EQ(cv::cloud_init_user(json{{"cloud_init", {{"user", 1}}}}), "user");
  EXPECT_EQ(cv::cloud_init_user(json{{"cloud_init", "ada"}}), "user");
  EXPECT_EQ(cv::cloud_init_user(json()), "user");
}

TEST(ForwardedPorts, SummaryOfConfiguredForwards) {
  // Wraps the list in a single network card and runs it through configured_forwards, so the
  // summary is tested on parsed entries, not hand-built ones.
  const auto text = [](const json& forwards) {
    return cv::configured_forwards_text(cv::configured_forwards(json{{"nics", {{{"forwards", forwards}}}}}));
  };
  EXPECT_EQ(text(json::array()),
            "No ports are forwarded. Add one in Hardware, under Network, to reach services in the guest.");
  // Without a label, guest port 3389 is named RDP. The host port is set, so the ending says only
  // that the forward opens at start.
  EXPECT_EQ(text({{{"guest_port", 3389}, {"host_port", 3390}}}),
            "1 forward set up (RDP \u2192 3389). They open when it starts.");
  // The label wins over a name derived from port 22, and 8080 has neither, so its number stands in
  // for the name. One host port of 0 among the two is enough to switch the ending.
  EXPECT_EQ(text({{{"guest_port", 22}, {"host_port", 2222}, {"label", "Shell"}}, {{"guest_port", 8080}, {"host_port", 0}}}),
            "2 forwards set up (Shell \u2192 22, 8080 \u2192 8080). Ports on this computer are picked when it starts.");
  EXPECT_EQ(text({"junk"}), "1 forward set up (0 \u2192 0). Ports on this computer are picked when it starts.");
}

TEST(ForwardedPorts, SignatureChangesWithEverythingTheCardShows) {
  const std::vector<cv::RuntimeForward> live = {forward(std::nullopt, 2222, 22)};
  const std::string base = cv::ports_signature(live, 1, "user", "running");
  EXPECT_EQ(cv::ports_signature(live, 1, "user", "running"), base);
  // Works on fresh copies of the baseline inputs for each call, so a difference comes from that
  // one mutation alone.
  auto changed = [&](auto mutate) {
    std::vector<cv::RuntimeForward> l = live;
    std::size_t count = 1;
    std::string user = "user", state = "running";
    mutate(l, count, user, state);
    return cv::ports_signature(l, count, user, state) != base;
  };
  using F = std::vector<cv::RuntimeForward>;
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l[0].host_port = 2223; }));
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l[0].guest_port = 23; }));
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l[0].host_addr = "127.0.0.1"; }));  // absent vs given
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l[0].label = ""; }));
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l[0].proto = "udp"; }));
  EXPECT_TRUE(changed([](F& l, auto&, auto&, auto&) { l.push_back(l[0]); }));
  // The count is an input of its own: it changes the signature even though the live list still
  // holds one entry.
  EXPECT_TRUE(changed([](F&, std::size_t& c, auto&, auto&) { c = 2; }));
  EXPECT_TRUE(changed([](F&, auto&, std::string& u, auto&) { u = "ada"; }));
  EXPECT_TRUE(changed([](F&, auto&, auto&, std::string& s) { s = "paused"; }));
  // Texts cannot run into each other.
  EXPECT_NE(cv::ports_signature({}, 1, "ab", "c"), cv::ports_signature({}, 1, "a", "bc"));
}

}  // namespace
