// The pure rules of remote access: the network name, the peers let in and who counts
// as one device, the connections each may hold, the sign-in limits, the order of the
// password checks and cookies over time, the addresses listed, and the certificate the
// engine keeps.
#include <gtest/gtest.h>

#include "support/test_root.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "lan/connection_slots.hpp"
#include "core/host_label.hpp"
#include "lan/lan_addresses.hpp"
#include "lan/peer_ranges.hpp"
#include "lan/sign_in.hpp"
#include "lan/tls_identity.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HostLabel, HostNamesAreCutToOneLabel) {
  struct Case {
    const char* host;
    const char* label;
  } cases[] = {
      {"study-pc", "study-pc"},
      {"Study-PC.home.example", "study-pc"},
      {"my_box", "my-box"},
      {"--odd--", "odd"},
      {"a  b..c", "a-b"},
      {"Zoë's laptop", "zo-s-laptop"},
      {"", "corrivan"},
      {".local", "corrivan"},
      {"-", "corrivan"},
      {"x; rm -rf ~", "x-rm-rf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvd::host_label_from(c.host), c.label) << c.host;
    EXPECT_TRUE(cvd::is_host_label(cvd::host_label_from(c.host))) << c.host;
  }
  const std::string long_name(70, 'a');
  EXPECT_EQ(cvd::host_label_from(long_name), std::string(63, 'a'));
  EXPECT_EQ(cvd::host_label_from(std::string(62, 'a') + "-b"), std::string(62, 'a'));
  for (const char* bad : {"", "-a", "a-", "a.b", "a b", "a_b", "--option"}) EXPECT_FALSE(cvd::is_host_label(bad)) << bad;
}

TEST(PeerRanges, OnlyThisComputerAndTheLocalNetworkGetIn) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},       {"127.8.9.10", true},     {"10.1.2.3", true},      {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},    {"172.15.0.1", false},   {"192.168.1.20", true},
      {"192.169.1.20", false},   {"169.254.3.4", true},    {"8.8.8.8", false},      {"100.64.0.1", false},
      {"192.0.2.2", false},      {"::1", true},            {"fd00::2", true},       {"fc12::1", true},
      {"fe80::1", true},         {"2001:db8::1", false},   {"::ffff:192.168.1.5", true},
      {"::ffff:203.0.113.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvd::is_local_network_peer(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
  EXPECT_EQ(cvd::unmapped(boost::asio::ip::make_address("::ffff:10.0.0.7")).to_string(), "10.0.0.7");
}

TEST(PeerRanges, ThisComputerAndEachIpv6Slash64CountAsOneDevice) {
  struct Case {
    const char* address;
    const char* connection;
    const char* sign_in;
  } cases[] = {
      {"127.0.0.1", "loopback", "loopback"},
      {"127.200.3.4", "loopback", "loopback"},
      {"::1", "loopback", "loopback"},
      {"::ffff:127.0.0.9", "loopback", "loopback"},
      {"192.168.1.20", "192.168.1.20", "192.168.1.20"},
      {"::ffff:10.0.0.7", "10.0.0.7", "10.0.0.7"},
      {"fd00:77:0:1::2", "fd00:77:0:1::2", "fd00:77:0:1::/64"},
      {"fd00:77:0:1:ffff:ffff:ffff:ffff", "fd00:77:0:1:ffff:ffff:ffff:ffff", "fd00:77:0:1::/64"},
      {"fd00:77:0:2::2", "fd00:77:0:2::2", "fd00:77:0:2::/64"},
      {"fe80::1234", "fe80::1234", "fe80::/64"},
  };
  for (const auto& c : cases) {
    const auto a = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(cvd::connection_key(a), c.connection) << c.address;
    EXPECT_EQ(cvd::sign_in_key(a), c.sign_in) << c.address;
  }
}

// An IPv4 address (or this computer): the device is the address.
cvd::SignInSource v4(const std::string& address) { return {address, address}; }

TEST(SignInLimiter, FiveFailuresAMinutePerDeviceCountingThoseInFlight) {
  using Admit = cvd::SignInLimiter::Admit;
  cvd::SignInLimiter limiter;
  const auto t0 = cvd::Clock::now();
  std::vector<Admit> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(limiter.begin(v4("10.0.0.2"), t0));
  EXPECT_EQ(admitted, (std::vector<Admit>{Admit::First, Admit::Again, Admit::Again, Admit::Again, Admit::Again}));
  EXPECT_EQ(limiter.begin(v4("10.0.0.2"), t0), Admit::Refused);  // five still being checked
  const auto other = limiter.begin(v4("10.0.0.3"), t0);          // another device has its own
  EXPECT_EQ(other, Admit::First);
  limiter.end(v4("10.0.0.3"), other, true, t0);
  for (const auto a : admitted) limiter.end(v4("10.0.0.2"), a, false, t0);
  EXPECT_EQ(limiter.begin(v4("10.0.0.2"), t0 + 59s), Admit::Refused);
  // The minute passed, but the device failed within the hour: it isn't first in line.
  const auto later = limiter.begin(v4("10.0.0.2"), t0 + 60s);
  EXPECT_EQ(later, Admit::Again);
  limiter.end(v4("10.0.0.2"), later, true, t0 + 60s);
  // A right password clears the failures; an unchecked attempt doesn't count.
  for (int i = 0; i < 4; ++i) {
    const auto a = limiter.begin(v4("10.0.0.2"), t0 + 61s);
    ASSERT_NE(a, Admit::Refused) << i;
    limiter.end(v4("10.0.0.2"), a, false, t0 + 61s);
  }
  const auto dropped = limiter.begin(v4("10.0.0.2"), t0 + 61s);
  ASSERT_NE(dropped, Admit::Refused);
  limiter.drop(v4("10.0.0.2"), dropped, t0 + 61s);
  EXPECT_NE(limiter.begin(v4("10.0.0.2"), t0 + 61s), Admit::Refused);
}

// Ten failures a minute for all devices together; past them only a device that hasn't
// failed within the hour is checked, once at a time.
TEST(SignInLimiter, AllDevicesShareTenFailuresAMinute) {
  using Admit = cvd::SignInLimiter::Admit;
  cvd::SignInLimiter limiter;
  const auto t0 = cvd::Clock::now();
  auto fail = [&](const std::string& device, cvd::Clock::time_point at) {
    const auto a = limiter.begin(v4(device), at);
    if (a != Admit::Refused) limiter.end(v4(device), a, false, at);
    return a;
  };
  for (int d = 0; d < 5; ++d) {
    const std::string device = "10.0.1." + std::to_string(d);
    ASSERT_EQ(fail(device, t0), Admit::First) << d;
    ASSERT_EQ(fail(device, t0), Admit::Again) << d;
  }
  EXPECT_EQ(fail("10.0.1.0", t0), Admit::Refused);  // one failure short of its own five
  // A device that hasn't failed: one attempt, not two at once.
  EXPECT_EQ(limiter.begin(v4("10.0.1.9"), t0), Admit::First);
  EXPECT_EQ(limiter.begin(v4("10.0.1.9"), t0), Admit::Refused);
  // Attempts of failed devices in flight count like failures.
  cvd::SignInLimiter fresh;
  for (int d = 0; d < 5; ++d) {
    const auto device = v4("10.0.2." + std::to_string(d));
    fresh.end(device, fresh.begin(device, t0), false, t0);
    EXPECT_EQ(fresh.begin(device, t0), Admit::Again) << d;  // left in flight
  }
  EXPECT_EQ(fresh.begin(v4("10.0.2.0"), t0), Admit::Refused);
  // The minute passes for everyone; the hour marks the devices that failed.
  EXPECT_EQ(fail("10.0.1.0", t0 + 60s), Admit::Again);
  EXPECT_EQ(fail("10.0.1.1", t0 + 1h), Admit::First);
}

// Past a /64's five failures, each of its other addresses may try once at a time until
// it fails, within the allowance of all devices; a right password there clears nothing
// of the prefix's. A device cookie counts apart from the address.
TEST(SignInLimiter, OtherAddressesOfALimitedPrefixTryWithinEveryonesAllowance) {
  using Admit = cvd::SignInLimiter::Admit;
  cvd::SignInLimiter limiter;
  const auto t0 = cvd::Clock::now();
  auto at = [](const std::string& host) { return cvd::SignInSource{"fd00::/64", "fd00::" + host}; };
  auto attempt = [&](const cvd::SignInSource& from, bool right, cvd::Clock::time_point when) {
    const auto a = limiter.begin(from, when);
    if (a != Admit::Refused) limiter.end(from, a, right, when);
    return a;
  };
  for (int i = 0; i < 5; ++i) ASSERT_NE(attempt(at("100"), false, t0), Admit::Refused) << i;
  EXPECT_EQ(attempt(at("100"), false, t0), Admit::Refused);
  // Another address: checked; one at a time.
  const auto in_flight = limiter.begin(at("300"), t0);
  EXPECT_EQ(in_flight, Admit::Neighbour);
  EXPECT_EQ(limiter.begin(at("300"), t0), Admit::Refused);
  limiter.end(at("300"), in_flight, true, t0);
  // Its right password left the guesser's failures as they were.
  EXPECT_EQ(attempt(at("100"), false, t0 + 1s), Admit::Refused);
  EXPECT_EQ(attempt(at("300"), true, t0 + 1s), Admit::Neighbour);
  // A neighbour that failed is refused for the minute.
  EXPECT_EQ(attempt(at("301"), false, t0 + 2s), Admit::Neighbour);
  EXPECT_EQ(attempt(at("301"), true, t0 + 3s), Admit::Refused);
  // Fresh addresses use up everyone's allowance (5 of the prefix, 1 of 301, 4 more)...
  for (int h = 0x400; h < 0x404; ++h) EXPECT_EQ(attempt(at(std::to_string(h)), false, t0 + 4s), Admit::Neighbour) << h;
  EXPECT_EQ(attempt(at("500"), true, t0 + 5s), Admit::Refused);
  // ...which an IPv4 device that hasn't failed doesn't need, nor a device cookie.
  EXPECT_EQ(attempt(v4("10.0.0.9"), true, t0 + 5s), Admit::First);
  EXPECT_EQ(attempt({"device abc", "device abc"}, true, t0 + 5s), Admit::First);
  // A minute after the failures, the prefix has its own attempts again.
  EXPECT_EQ(attempt(at("100"), true, t0 + 65s), Admit::Again);
}

TEST(CheckQueue, FirstAttemptsGoAheadOfTheOthers) {
  std::vector<std::function<void()>> posted;
  cvd::CheckQueue queue([&](std::function<void()> t) { posted.push_back(std::move(t)); }, 1, 3);
  std::vector<std::string> ran, turned_away;
  auto submit = [&](bool first, const std::string& name) {
    queue.submit(first, [&, name] { ran.push_back(name); }, [&, name] { turned_away.push_back(name); });
  };
  auto run_posted = [&] {
    while (!posted.empty()) {
      auto t = std::move(posted.front());
      posted.erase(posted.begin());
      t();
    }
  };
  submit(false, "again-1");  // runs at once
  submit(false, "again-2");
  submit(false, "again-3");
  submit(true, "first-1");
  EXPECT_EQ(queue.waiting(), 3u);
  // The queue is full: a first attempt takes the place of the newest other one...
  submit(true, "first-2");
  EXPECT_EQ(turned_away, std::vector<std::string>{"again-3"});
  // ...while another other one is turned away itself; so is a first when only firsts wait.
  submit(false, "again-4");
  submit(true, "first-3");
  submit(true, "first-4");
  EXPECT_EQ(turned_away, (std::vector<std::string>{"again-3", "again-4", "again-2", "first-4"}));
  run_posted();
  EXPECT_EQ(ran, (std::vector<std::string>{"again-1", "first-1", "first-2", "first-3"}));
  EXPECT_EQ(queue.waiting(), 0u);
  // Nothing is left running: the next starts at once.
  submit(false, "again-5");
  EXPECT_EQ(posted.size(), 1u);
  run_posted();
  EXPECT_EQ(ran.back(), "again-5");
}

TEST(ConnectionSlots, ADeviceWithoutASignInCantKeepAnotherOut) {
  using Slots = cvd::ConnectionSlots;
  const auto t0 = Slots::Clock::now();
  Slots slots({.total = 8, .kept_for_sessions = 2, .per_device = 3});
  Slots::Id next = 0;
  auto admit = [&](const std::string& device, Slots::Clock::time_point at) {
    const Slots::Id id = ++next;
    const auto a = slots.admit(id, device, at);
    return std::make_pair(a.admitted ? std::optional<Slots::Id>(id) : std::nullopt, a.evicted);
  };
  // Past its few, a device's newest connection takes the place of its own oldest idle one.
  const auto a1 = admit("a", t0), a2 = admit("a", t0 + 1s), a3 = admit("a", t0 + 2s);
  slots.waiting(*a1.first, t0 + 3s);  // a1 sent a request: a2 is now idle the longest
  const auto a4 = admit("a", t0 + 4s);
  ASSERT_TRUE(a4.first);
  EXPECT_EQ(a4.second, a2.first);
  // Signed in, a connection no longer counts; busy ones (a sign-in being checked) and
  // signed-in ones aren't pushed out.
  slots.prove(*a3.first);
  const auto a5 = admit("a", t0 + 5s);
  ASSERT_TRUE(a5.first);
  EXPECT_FALSE(a5.second);
  for (const auto& a : {a1, a4, a5}) slots.busy(*a.first);
  EXPECT_FALSE(admit("a", t0 + 6s).first);  // nothing of its own to give up
  // Unproven connections leave room for signed-in ones: 6 of 8 at most.
  const auto b1 = admit("b", t0 + 7s), b2 = admit("b", t0 + 8s), c1 = admit("c", t0 + 9s);
  ASSERT_TRUE(b1.first && b2.first && c1.first);
  EXPECT_FALSE(b1.second || b2.second || c1.second);
  EXPECT_EQ(slots.unproven(), 6u);
  // Full: a newcomer takes an idle place of the device holding the most ("a" has only
  // busy ones left, so "b").
  const auto e1 = admit("e", t0 + 11s);
  ASSERT_TRUE(e1.first);
  EXPECT_EQ(e1.second, b1.first);
  // A device holding as many as any other can't push them out.
  EXPECT_FALSE(admit("c", t0 + 12s).first);
  EXPECT_EQ(slots.unproven(), 6u);
  EXPECT_EQ(slots.size(), 7u);
  // A device that hasn't any finds room while others hold idle ones.
  const auto f1 = admit("f", t0 + 13s);
  ASSERT_TRUE(f1.first);
  EXPECT_EQ(f1.second, b2.first);
  slots.prove(*f1.first);
  EXPECT_EQ(slots.size(), 7u);
  slots.release(*f1.first);
  slots.release(*f1.first);  // twice: nothing more happens
  EXPECT_EQ(slots.size(), 6u);
}

TEST(ReachUrls, TheNameThenEachAddressIpv6InBrackets) {
  struct Case {
    const char* what;
    std::string mdns;
    cvd::LanAddresses addresses;
    std::vector<std::string> urls;
  } cases[] = {
      {"nothing", "", {}, {}},
      {"a name and IPv4", "study-pc.local", {{"192.168.1.20"}, {}},
       {"https://study-pc.local:8443/", "https://192.168.1.20:8443/"}},
      {"IPv6 only", "", {{}, {"fd00::2"}}, {"https://[fd00::2]:8443/"}},
      {"both", "", {{"10.0.0.5"}, {"fd12:3456::1"}}, {"https://10.0.0.5:8443/", "https://[fd12:3456::1]:8443/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cvd::reach_urls(c.mdns, c.addresses, 8443), c.urls) << c.what;
}

TEST(SessionTable, CookiesEndWhenIdleOrAllAtOnce) {
  cvd::SessionTable sessions;
  const auto t0 = cvd::Clock::now();
  const std::string a = sessions.create(t0), b = sessions.create(t0);
  EXPECT_EQ(a.size(), 43u);  // 32 bytes in base64url
  EXPECT_NE(a, b);
  EXPECT_TRUE(sessions.check(a, t0 + 11h));
  EXPECT_TRUE(sessions.check(a, t0 + 22h));  // used meanwhile: idle only 11 h
  EXPECT_FALSE(sessions.check(b, t0 + 12h));
  EXPECT_FALSE(sessions.check(b, t0 + 12h + 1s));
  EXPECT_FALSE(sessions.check("", t0));
  EXPECT_FALSE(sessions.check(a + "x", t0 + 22h));
  sessions.end_all();
  EXPECT_FALSE(sessions.check(a, t0 + 22h));
  EXPECT_EQ(cvd::cookie_value("theme=dark; corrivan_session=abc; x=1", "corrivan_session"), "abc");
  EXPECT_EQ(cvd::cookie_value("corrivan_session_old=abc", "corrivan_session"), std::nullopt);
}

class TlsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = cvtest::make_test_root("tls") / "tls";
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  fs::path dir;
};

TEST_F(TlsIdentityTest, TheEnginesOwnPairIsRemadeForNewNamesAndAUsersPairIsKept) {
  const cvd::TlsNames names{"study-pc", {"192.168.1.20"}};
  auto made = cvd::ensure_tls_identity(dir, names, "");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made.value().self_signed);
  EXPECT_EQ(made.value().fingerprint.size(), 32u * 3 - 1);
  EXPECT_EQ(cvd::certificate_names(made.value().cert_pem),
            (std::vector<std::string>{"DNS:localhost", "DNS:study-pc", "DNS:study-pc.local", "IP:127.0.0.1",
                                      "IP:192.168.1.20", "IP:::1"}));
  for (const char* f : {"key.pem", "cert.pem"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string fp = made.value().fingerprint;
  auto same = cvd::ensure_tls_identity(dir, names, fp);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value().fingerprint, fp);
  auto renamed = cvd::ensure_tls_identity(dir, {"study-pc", {"10.0.0.5"}}, fp);
  ASSERT_TRUE(renamed.ok());
  EXPECT_NE(renamed.value().fingerprint, fp);
  EXPECT_EQ(cvd::certificate_fingerprint(cvd::read_whole_file(dir / "cert.pem").value()), renamed.value().fingerprint);

  // A pair the user put there: never replaced, whatever the names.
  auto users = cvd::make_self_signed({"their-name", {}});
  ASSERT_TRUE(users.ok());
  ASSERT_TRUE(cvd::write_file_atomically(dir / "cert.pem", users.value().cert_pem).ok());
  ASSERT_TRUE(cvd::write_file_atomically(dir / "key.pem", users.value().key_pem).ok());
  auto kept = cvd::ensure_tls_identity(dir, names, renamed.value().fingerprint);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept.value().self_signed);
  EXPECT_EQ(kept.value().fingerprint, users.value().fingerprint);
  EXPECT_EQ(cvd::read_whole_file(dir / "cert.pem").value(), users.value().cert_pem);
  // Their certificate without its key can't be served, and isn't replaced either.
  fs::remove(dir / "key.pem");
  EXPECT_FALSE(cvd::ensure_tls_identity(dir, names, renamed.value().fingerprint).ok());
  EXPECT_TRUE(fs::exists(dir / "cert.pem"));
}

}  // namespace
