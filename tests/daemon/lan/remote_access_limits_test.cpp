// Remote access on a network with a hostile device: what a device without the password
// can hold and how many guesses it gets, against the real engine over HTTPS. Each test
// runs in a network of its own, where clients take other devices' addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "daemon/lan/lan_client.hpp"
#include "daemon/lan/private_network.hpp"
#include "lan/tls_identity.hpp"
#include "settings/lan_password.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

std::string v4_device(int group, int n) { return "10.77." + std::to_string(group) + "." + std::to_string(n); }

// Connections left idle stay open as long as a signed-in one would, however slowly the
// test runs: what closes them here is the limit under test, not the clock.
EngineOptions idle_kept() { return {.env = {{"CORRIVAN_LAN_IDLE_MS", "120000"}}}; }

// One device without the password holds no more than a few connections: each new one
// takes the place of its oldest idle one.
TEST(RemoteAccessLimits, ADeviceWithoutASignInHoldsOnlyAFewConnections) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r(idle_kept());
  ASSERT_TRUE(r.start()) << r.enabled.body;
  constexpr int kOpened = 10, kKept = 6;
  std::vector<std::unique_ptr<HttpsConnection>> held;
  for (int i = 0; i < kOpened; ++i) {
    held.push_back(std::make_unique<HttpsConnection>(r.port));
    held.back()->source_address = v4_device(1, 1);
    ASSERT_EQ(held.back()->send("GET", "").status, 200u) << i << " " << held.back()->error;
  }
  for (int i = 0; i < kOpened - kKept; ++i) EXPECT_TRUE(held[i]->wait_closed(30s)) << "connection " << i << " kept";
  // The newest ones still answer on the connection they have.
  for (int i = kOpened - kKept; i < kOpened; ++i) EXPECT_EQ(held[i]->send("GET", "").status, 200u) << i;
}

// Hundreds of connections from many addresses, each sent one request and left idle, take
// neither the place of a signed-in device nor the way in of one with the password.
TEST(RemoteAccessLimits, IdleConnectionsFromManyAddressesKeepNoDeviceWithThePasswordOut) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r(idle_kept());
  ASSERT_TRUE(r.start()) << r.enabled.body;
  HttpsConnection signed_in(r.port);
  signed_in.source_address = v4_device(9, 1);
  ASSERT_EQ(signed_in.sign_in(r.password).status, 200u);

  std::vector<std::unique_ptr<HttpsConnection>> flood;
  for (int device = 1; device <= 60; ++device) {
    for (int c = 0; c < 6; ++c) {
      flood.push_back(std::make_unique<HttpsConnection>(r.port));
      flood.back()->source_address = v4_device(2, device);
      flood.back()->send("GET", "");
    }
  }

  HttpsConnection newcomer(r.port);
  newcomer.source_address = v4_device(9, 2);
  const auto in = newcomer.sign_in(r.password);
  EXPECT_EQ(in.status, 200u) << in.error;
  EXPECT_EQ(newcomer.send("GET", "api/vms").status, 200u);
  // The signed-in device kept its connection, and its cookie opens a new one too.
  EXPECT_EQ(signed_in.send("GET", "api/vms").status, 200u) << signed_in.error;
  HttpsConnection returning(r.port);
  returning.source_address = v4_device(9, 3);
  returning.cookie = signed_in.cookie;
  EXPECT_EQ(returning.send("GET", "api/vms").status, 200u) << returning.error;
}

// A connection without a sign-in gets a short while for each request and for the wait
// before it; a signed-in one keeps its long idle time.
TEST(RemoteAccessLimits, ConnectionsWithoutASignInAreClosedSoon) {
  CV_NEED_PRIVATE_NETWORK();
  // Short enough to see, long enough for this test's own requests on a loaded machine.
  RemoteEngine r({.env = {{"CORRIVAN_LAN_IDLE_MS", "1500"}}});
  ASSERT_TRUE(r.start()) << r.enabled.body;
  HttpsConnection signed_in(r.port);
  ASSERT_EQ(signed_in.sign_in(r.password).status, 200u);
  ASSERT_EQ(signed_in.send("GET", "api/vms").status, 200u);

  HttpsConnection idle(r.port);
  idle.source_address = v4_device(3, 1);
  ASSERT_EQ(idle.send("GET", "").status, 200u);
  EXPECT_TRUE(idle.wait_closed(30s)) << "an idle connection without a sign-in was kept";

  HttpsConnection silent(r.port);
  silent.source_address = v4_device(3, 2);
  ASSERT_TRUE(silent.connect()) << silent.error;
  EXPECT_TRUE(silent.wait_closed(30s)) << "a connection that sent nothing was kept";

  // A request whose header never ends, however steadily its bytes come.
  HttpsConnection trickle(r.port);
  trickle.source_address = v4_device(3, 3);
  ASSERT_EQ(trickle.send("GET", "").status, 200u);
  bool closed = !trickle.write_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n");
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !closed && std::chrono::steady_clock::now() < end; ++i) {
    std::this_thread::sleep_for(50ms);  // the pace of the trickle, not a wait for the engine
    closed = !trickle.write_raw("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  EXPECT_TRUE(closed) << "a header trickled in for 30 s was still being read";

  // No TLS at all: the handshake's own deadline.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket raw(io);
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), r.port});
  std::optional<boost::system::error_code> ended;
  std::array<char, 16> buf;
  raw.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { ended = ec; });
  io.run_for(30s);
  EXPECT_TRUE(ended && *ended) << "a connection without a handshake was kept";

  // Idle all this time, yet still open: the next request goes over the same connection.
  const auto again = signed_in.send("GET", "api/vms");
  EXPECT_EQ(again.status, 200u) << again.error;
}

// A home network's devices share one IPv6 /64. One of them sends wrong passwords without
// pause; the others still get in with the password while it is refused: the device that
// signed in before (by its device cookie) and each address that hasn't failed (within
// everyone's allowance). Its own guesses stay at its five.
TEST(RemoteAccessLimits, AGuessingDeviceInTheSlash64LocksOutNoOtherDevice) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  const std::string prefix = "fd00:77:0:9::";
  HttpsConnection known(r.port);
  known.source_address = prefix + "200";
  ASSERT_EQ(known.sign_in(r.password).status, 200u) << known.error;
  ASSERT_FALSE(known.device_cookie.empty());

  SignInFlood guesser(r.port, {prefix + "100"});
  ASSERT_TRUE(wait_until([&] { return guesser.refused() > 0; }, 120s)) << guesser.answers() << " answers";
  EXPECT_EQ(guesser.wrong(), 5u);

  // Back after its session ended: a new connection, a new sign-in.
  HttpsConnection back(r.port);
  back.source_address = prefix + "200";
  back.device_cookie = known.device_cookie;
  const auto again = back.sign_in(r.password);
  EXPECT_EQ(again.status, 200u) << again.body << again.error;
  EXPECT_EQ(back.send("GET", "api/vms").status, 200u);
  EXPECT_EQ(cookie_set(again.set_cookies, "corrivan_device"), "") << "a known device got a second device cookie";
  for (int d = 0x300; d <= 0x305; ++d) {
    HttpsConnection fresh(r.port);
    fresh.source_address = prefix + (std::ostringstream() << std::hex << d).str();
    const auto in = fresh.sign_in(r.password);
    EXPECT_EQ(in.status, 200u) << fresh.source_address << ": " << in.body << in.error;
  }
  guesser.stop();
  EXPECT_EQ(guesser.unanswered(), 0u);
}

// Wrong passwords are counted per device: this computer is one whichever loopback address
// it uses, and an IPv6 /64 is one; IPv4 addresses and other /64s are others. Past a /64's
// five, an address of it that hasn't failed is checked once more, then refused.
TEST(RemoteAccessLimits, WrongPasswordsAreCountedPerDeviceNotPerAddress) {
  CV_NEED_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    std::vector<std::string> sources;  // one attempt from each, in turn
    bool one_device;
  } cases[] = {
      {"this computer", {"127.0.0.2", "::1", "127.0.0.3", "127.8.9.10", "::1", "127.0.0.4"}, true},
      {"one IPv6 /64", {"fd00:77:0:1::2", "fd00:77:0:1::3", "fd00:77:0:1:ffff::4", "fd00:77:0:1::5",
                        "fd00:77:0:1::6", "fd00:77:0:1::2"}, true},
      {"IPv4 addresses and IPv6 /64s", {"10.77.4.1", "10.77.4.2", "10.77.4.3", "fd00:77:0:2::2", "fd00:77:0:3::2",
                                        "fd00:77:0:4::2"}, false},
  };
  for (const auto& c : cases) {
    RemoteEngine r;
    ASSERT_TRUE(r.start()) << c.what << ": " << r.enabled.body;
    std::vector<unsigned> statuses;
    for (const auto& source : c.sources) {
      HttpsConnection device(r.port);
      device.source_address = source;
      statuses.push_back(device.sign_in("a wrong password").status);
    }
    const std::vector<unsigned> one = {401, 401, 401, 401, 401, 429}, many(6, 401);
    EXPECT_EQ(statuses, c.one_device ? one : many) << c.what;
  }
}

// All devices together have ten failures a minute: past them, a device that has failed
// is refused, while one that hasn't still gets its attempt checked.
TEST(RemoteAccessLimits, AllDevicesShareOneBudgetOfWrongPasswords) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  auto attempt = [&](const std::string& source, const std::string& password) {
    HttpsConnection device(r.port);
    device.source_address = source;
    return device.sign_in(password).status;
  };
  for (int d = 1; d <= 5; ++d) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(attempt(v4_device(5, d), "a wrong password"), 401u) << d << " " << i;
  }
  EXPECT_EQ(attempt(v4_device(5, 1), "a wrong password"), 429u);
  EXPECT_EQ(attempt(v4_device(5, 2), r.password), 429u);
  EXPECT_EQ(attempt(v4_device(5, 6), r.password), 200u);
  EXPECT_EQ(attempt(v4_device(5, 7), "a wrong password"), 401u);
  EXPECT_EQ(attempt(v4_device(5, 7), "a wrong password"), 429u);
}

// During a flood of wrong passwords from 80 addresses, the right password from a device
// that hasn't failed is checked (not refused, not kept waiting behind the flood).
TEST(RemoteAccessLimits, TheRightPasswordGetsInDuringAFlood) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  std::vector<std::string> sources;
  for (int d = 1; d <= 80; ++d) sources.push_back(v4_device(6, d));
  SignInFlood flood(r.port, sources);
  // Every flooding device has failed: from now on each is limited.
  ASSERT_TRUE(wait_until([&] { return flood.devices_failed() == sources.size(); }, 200s))
      << flood.devices_failed() << " of " << sources.size() << " devices failed";

  for (int d = 1; d <= 3; ++d) {
    const std::size_t before = flood.answers();
    HttpsConnection device(r.port);
    device.source_address = v4_device(7, d);
    const auto in = device.sign_in(r.password);
    EXPECT_EQ(in.status, 200u) << in.body << in.error;
    // The flood went on meanwhile and goes on after it.
    EXPECT_GT(flood.answers(), before);
    const std::size_t after = flood.answers();
    EXPECT_TRUE(wait_until([&] { return flood.answers() > after; }, 30s));
  }
  flood.stop();
  EXPECT_EQ(flood.unanswered(), 0u);
  EXPECT_FALSE(r.engine.exited()) << r.engine.log();
}

// Parallel wrong passwords from many addresses of one /64 run ten checks between them:
// the prefix's five and, past them, the allowance of all devices. Attempts being checked
// count against both.
TEST(RemoteAccessLimits, ParallelWrongPasswordsFromOnePrefixRunOnlyTenChecks) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r(idle_kept());
  ASSERT_TRUE(r.start()) << r.enabled.body;
  constexpr int kAddresses = 20, kEach = 5;
  std::vector<std::unique_ptr<HttpsConnection>> devices;
  for (int a = 1; a <= kAddresses; ++a) {
    for (int c = 0; c < kEach; ++c) {
      devices.push_back(std::make_unique<HttpsConnection>(r.port));
      devices.back()->source_address = "fd00:77:0:8::" + std::to_string(a);
      ASSERT_TRUE(devices.back()->connect()) << devices.back()->error;
    }
  }
  std::atomic<int> wrong{0}, limited{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& d : devices) {
    threads.emplace_back([&, device = d.get()] {
      while (!go) std::this_thread::yield();
      const unsigned status = device->sign_in("wrong password").status;
      (status == 401 ? wrong : status == 429 ? limited : other)++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(limited, kAddresses * kEach - 10);
  EXPECT_EQ(other, 0);
}

// Many devices at once, each its own address and each a first attempt: more checks than
// the engine runs at a time or keeps waiting. Every one gets an answer and the engine
// serves on.
TEST(RemoteAccessLimits, AFloodOfSignInsFromManyDevicesIsAnswered) {
  CV_NEED_PRIVATE_NETWORK();
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int d = 1; d <= 100; ++d) {
    threads.emplace_back([&, d] {
      HttpsConnection device(r.port);
      device.source_address = v4_device(8, d);
      const unsigned status = device.sign_in("wrong password").status;
      if (status == 401 || status == 429) ++answered;
      if (status == 401) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 100);
  EXPECT_GE(wrong, 2);
  EXPECT_FALSE(r.engine.exited()) << r.engine.log();
  HttpsConnection device(r.port);
  device.source_address = v4_device(8, 101);
  EXPECT_EQ(device.sign_in(r.password).status, 200u);
}

// A port in settings.json that no listener can have: the engine serves on the default
// port, the settings and the firewall say so, and the engine's log tells why. A PUT
// can't set such a port either.
TEST(RemoteAccessLimits, APortOutOfRangeIsRefused) {
  CV_NEED_PRIVATE_NETWORK();  // the default port is free in a network of our own
  const std::string hash = cvd::hash_lan_password("correct horse battery").value();
  for (const json& port : {json(70000), json(-1), json(0)}) {
    EngineRoot root;
    fs::create_directories(root.settings_file().parent_path());
    std::ofstream(root.settings_file())
        << json{{"lan", {{"enabled", true}, {"password_hash", hash}, {"port", port}}}}.dump();
    EngineProcess engine(root);
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    const json lan = engine.get("api/settings").json()["lan"];
    EXPECT_EQ(lan["port"], 8443) << port;
    ASSERT_FALSE(lan["urls"].is_null());
    EXPECT_EQ(engine.get("api/settings/firewall").json()["port"], 8443) << port;
    HttpsConnection device(8443);
    EXPECT_EQ(device.sign_in("correct horse battery").status, 200u) << port << " " << device.error;
    EXPECT_NE(engine.log().find("lan.port " + port.dump()), std::string::npos) << engine.log();

    for (const json& bad : {json(70000), json(-1), json(0), json("8444"), json(8444.5)}) {
      const auto put = engine.put("api/settings", json{{"lan", {{"port", bad}}}}.dump());
      EXPECT_EQ(put.status, 400u) << bad;
      EXPECT_EQ(put.json().value("field", ""), "port") << bad;
    }
    EXPECT_EQ(engine.get("api/settings").json()["lan"]["port"], 8443);
  }
}

// A computer whose only address on the network is an IPv6 unique-local one lists it,
// in brackets, and serves the page there with a certificate naming it.
TEST(RemoteAccessLimits, AnIpv6OnlyNetworkListsItsAddress) {
  CV_NEED_PRIVATE_NETWORK();
  const std::string ula = "fd00:88::2";
  if (const auto why = add_ula_interface(ula); !why.empty()) GTEST_SKIP() << why;
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  const json lan = r.engine.get("api/settings").json()["lan"];
  const std::string url = "https://[" + ula + "]:" + std::to_string(r.port) + "/";
  EXPECT_EQ(lan["urls"], json::array({url})) << lan.dump();

  HttpsConnection device(r.port, "[" + ula + "]:" + std::to_string(r.port));
  device.server_address = ula;
  const auto page = device.send("GET", "");
  EXPECT_EQ(page.status, 200u) << page.error;
  const auto names = cvd::certificate_names(read_text_file(r.root.config_home() / "corrivan" / "tls" / "cert.pem"));
  EXPECT_NE(std::find(names.begin(), names.end(), "IP:" + ula), names.end());
}

}  // namespace
