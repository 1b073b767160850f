// Remote access against the real engine: HTTPS on loopback, the sign-in and its
// limits, the calls other devices may make, and the listener following the settings.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/lan/lan_client.hpp"
#include "engine/version.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Long enough to pass the engine's password check and odd enough to search for: the first test
// looks for this exact text in replies, the log and the settings file, so it must not turn up
// there for any other reason.
const std::string kPassword = "correct horse battery";

// Walks one device from no access to full access on a single connection. The order matters: the
// 401 checks need a connection without a cookie, and the later calls and event streams reuse the
// cookie that sign_in leaves in device.cookie.
TEST(RemoteAccess, TheCookieOpensTheReadCallsAndTheEventStream) {
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body << r.engine.log();
  const json lan = r.enabled.json()["lan"];
  EXPECT_EQ(lan["enabled"], true);
  EXPECT_EQ(lan["password_set"], true);
  EXPECT_EQ(lan["tls_self_signed"], true);

  HttpsConnection device(r.port);
  // Compares the certificate met in the TLS handshake with the fingerprint in the settings reply,
  // the value a user would hold against a browser's warning.
  EXPECT_EQ(device.served_fingerprint(), lan.value("tls_fingerprint", "")) << "the settings show another certificate";
  EXPECT_EQ(device.send("GET", "api/vms").status, 401u);
  // The loopback token is no way in from outside.
  EXPECT_EQ(device.send("GET", "api/vms", {}, {{"Authorization", "Bearer " + r.engine.token()}}).status, 401u);

  const auto wrong = device.sign_in("not the password");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.json()["error"], "That password isn't right.");
  const auto right = device.sign_in(kPassword);
  ASSERT_EQ(right.status, 200u) << right.body;
  // Secure keeps the cookie off plain HTTP, HttpOnly keeps it from page scripts, and
  // SameSite=Strict keeps other sites' pages from sending it.
  EXPECT_NE(right.set_cookie.find("; Secure"), std::string::npos);
  EXPECT_NE(right.set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(right.set_cookie.find("SameSite=Strict"), std::string::npos);
  // The device cookie, sent back only with sign-ins, marks a device that signed in before.
  ASSERT_EQ(right.set_cookies.size(), 2u);
  // rfind with position 0 can match only at the start, so 0 means the cookie begins with this
  // name. The order counts too: the session cookie comes first, this one second.
  EXPECT_EQ(right.set_cookies[1].rfind("corrivan_device=", 0), 0u) << right.set_cookies[1];
  // Path=/api/login is what limits the cookie to sign-ins, and Max-Age makes it outlast the
  // browser session.
  for (const char* attribute : {"; Path=/api/login", "; Secure", "; HttpOnly", "; SameSite=Strict", "; Max-Age="})
    EXPECT_NE(right.set_cookies[1].find(attribute), std::string::npos) << attribute;
  // No cookie is passed here: the connection sends the one it got from sign_in. A fresh engine has
  // no machines, so the list is an empty array, not null.
  const auto vms = device.send("GET", "api/vms");
  EXPECT_EQ(vms.status, 200u) << vms.body;
  EXPECT_EQ(vms.json(), json::array());
  EXPECT_EQ(vms.content_type, "application/json");
  EXPECT_EQ(device.send("GET", "api/host").json()["version"], cv::kVersion);

  // The page itself needs no sign-in.
  HttpsConnection browser(r.port);
  const auto page = browser.send("GET", "");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);

  // The origin a browser would send for the engine's own page. Scheme, host and port all count, so
  // it is built from the port this run uses.
  const std::string origin = "https://127.0.0.1:" + std::to_string(r.port);
  SecureWebSocket events;
  ASSERT_TRUE(events.connect(r.port, "api/events", device.cookie, origin)) << events.refused_status << events.error;
  const auto hello = events.read_text();
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "hello");
  // The cookie is the valid one, so only the origin can cause the refusal. That is why the status
  // is 403 here and 401 for the socket below, which has the right origin but no cookie.
  SecureWebSocket foreign;
  EXPECT_FALSE(foreign.connect(r.port, "api/events", device.cookie, "https://evil.example"));
  EXPECT_EQ(foreign.refused_status, 403u);
  SecureWebSocket signed_out;
  EXPECT_FALSE(signed_out.connect(r.port, "api/events", "", origin));
  EXPECT_EQ(signed_out.refused_status, 401u);

  // Another name in Host (DNS rebinding) is refused before anything else.
  HttpsConnection rebound(r.port, "evil.example:" + std::to_string(r.port));
  // With a valid cookie on board, a 400 can come only from the Host name; without it a 401 could
  // hide a missing Host check.
  rebound.cookie = device.cookie;
  EXPECT_EQ(rebound.send("GET", "api/vms").status, 400u);

  // The password is nowhere but as its hash.
  for (const auto& reply : {r.enabled.body, wrong.body, right.body, r.engine.get("api/settings").body}) {
    EXPECT_EQ(reply.find(kPassword), std::string::npos);
  }
  EXPECT_EQ(r.engine.log().find(kPassword), std::string::npos);
  // The session cookie opens the calls by itself until it is ended, so it has to stay out of the
  // log just as the password does.
  EXPECT_EQ(r.engine.log().find(device.cookie), std::string::npos);
  EXPECT_EQ(read_text_file(r.root.settings_file()).find(kPassword), std::string::npos);
}

// Attempts one to five get 401, the sixth gets 429, and so does the seventh although its password
// is right. The new engine starts with no failures counted, so the numbers are exact.
TEST(RemoteAccess, WrongPasswordsRunIntoTheLimit) {
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  HttpsConnection device(r.port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(device.sign_in("wrong password").status, 401u) << i;
  const auto limited = device.sign_in("wrong password");
  EXPECT_EQ(limited.status, 429u);
  // Even the right one waits for the minute to pass.
  EXPECT_EQ(device.sign_in(kPassword).status, 429u);
}

// Pins the list of calls open to other devices. The machine "nobody" doesn't exist, so an allowed
// call shows itself by the engine's 404, while a blocked one stops at 403 before anything is
// looked up. A new API call belongs in this table with the status it should give.
TEST(RemoteAccess, OnlyTheAllowedCallsReachTheEngine) {
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  HttpsConnection device(r.port);
  // Signing in first matters: without it the rows would end in 401 and say nothing about the list.
  ASSERT_EQ(device.sign_in(kPassword).status, 200u);
  struct Case {
    const char* method;
    const char* path;
    unsigned status;  // 403: refused at the door; others come from the engine itself
  } cases[] = {
      {"GET", "api/host", 200},
      {"GET", "api/jobs", 200},
      {"GET", "api/vms/nobody", 404},
      {"GET", "api/vms/nobody/log", 404},
      {"GET", "api/vms/nobody/serial", 404},
      {"GET", "api/vms/nobody/snapshots", 404},
      {"POST", "api/vms/nobody/actions/start", 404},
      {"GET", "api/jobs/j-000000000000", 404},
      {"POST", "api/vms/nobody/monitor", 403},
      {"PUT", "api/vms/nobody/config", 403},
      {"POST", "api/vms/nobody/keys", 403},
      {"DELETE", "api/vms/nobody", 403},
      {"POST", "api/vms/nobody/clone", 403},
      {"POST", "api/vms/nobody/snapshots", 403},
      {"POST", "api/vms/nobody/problems/x/dismiss", 403},
      {"POST", "api/vms", 403},
      {"POST", "api/vms/preview", 403},
      {"POST", "api/import/command", 403},
      {"GET", "api/import/scan", 403},
      {"POST", "api/installs", 403},
      {"POST", "api/installs/setup", 403},
      {"DELETE", "api/installs/user-1", 403},
      {"POST", "api/images/download", 403},
      {"POST", "api/images/folders", 403},
      {"POST", "api/images/scan", 403},
      {"GET", "api/settings", 403},
      {"PUT", "api/settings", 403},
      {"GET", "api/settings/firewall", 403},
      {"POST", "api/settings/firewall/allow", 403},
      {"POST", "api/jobs/j-000000000000/cancel", 403},
      {"GET", "api/templates", 403},
      {"GET", "api/nothing/here", 403},
  };
  for (const auto& c : cases) {
    // GET goes out without a body and the other methods with an empty object, so one loop serves
    // the whole table.
    const auto reply = device.send(c.method, c.path, std::string(c.method) == "GET" ? std::nullopt
                                                                                   : std::optional<std::string>("{}"));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
    if (c.status == 403) {
      // The text tells the refusal at the door from a 403 given for another reason, such as a
      // foreign origin.
      EXPECT_EQ(reply.json()["error"], "That isn't available from other devices.") << c.path;
    }
  }
  // The settings were never reached.
  EXPECT_EQ(r.engine.get("api/settings").json()["lan"]["enabled"], true);
}

// One engine goes through four changes in turn: a busy port, a free port, a new password, and off.
// Each step starts from the state the last one left, so they can't be reordered.
TEST(RemoteAccess, TheListenerFollowsTheSettings) {
  RemoteEngine r;
  ASSERT_TRUE(r.start()) << r.enabled.body;
  HttpsConnection first(r.port);
  ASSERT_EQ(first.sign_in(kPassword).status, 200u);

  // A port taken by another program refuses the change and keeps the old one.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor holds it until the test ends, so
  // the engine's own bind has to fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 0});
  const auto busy = r.engine.put("api/settings", json{{"lan", {{"port", taken.local_endpoint().port()}}}}.dump());
  EXPECT_EQ(busy.status, 409u) << busy.body;
  EXPECT_EQ(busy.json().value("field", ""), "port");
  EXPECT_EQ(r.engine.get("api/settings").json()["lan"]["port"], r.port);
  // The earlier sign-in still works, so the refused change neither closed the listener nor dropped
  // its sessions.
  EXPECT_EQ(first.send("GET", "api/vms").status, 200u);

  // A new port moves the listener.
  const std::uint16_t moved = free_port();
  ASSERT_EQ(r.engine.put("api/settings", json{{"lan", {{"port", moved}}}}.dump()).status, 200u);
  // A new connection is tried because an open one wouldn't show whether the old port still
  // accepts.
  EXPECT_FALSE(HttpsConnection(r.port).connect());
  HttpsConnection second(moved);
  EXPECT_EQ(second.sign_in(kPassword).status, 200u);

  // A new password ends every sign-in, and the connections made with them.
  ASSERT_EQ(r.engine.put("api/settings", R"({"lan":{"password":"another password"}})").status, 200u);
  HttpsConnection again(moved);
  // The old cookie is carried over by hand, so the 401 means that the session has ended, not that
  // no cookie was sent.
  again.cookie = second.cookie;
  EXPECT_EQ(again.send("GET", "api/vms").status, 401u);
  EXPECT_EQ(again.sign_in("another password").status, 200u);

  // Off closes it.
  const auto off = r.engine.put("api/settings", R"({"lan":{"enabled":false}})");
  ASSERT_EQ(off.status, 200u);
  EXPECT_EQ(off.json()["lan"]["urls"], json::array());
  // The listener has already closed by the time of this reply, so no restart is asked for.
  EXPECT_EQ(off.json()["restart_required"], false);
  EXPECT_FALSE(HttpsConnection(moved).connect());
}

TEST(RemoteAccess, TheNameIsAnnouncedAndLeadsTheAddresses) {
  EngineRoot root;
  const fs::path bin = root.path / "fakes";
  // Stands in for the real tool: it writes its arguments one per line, prints the line that
  // reports success, then stays alive as a publisher does. $3 is the name because -a and -R come
  // before it. With exec, sleep takes over the shell's process, so ending that process leaves no
  // child behind.
  write_script(bin / "avahi-publish",
               "printf '%s\\n' \"$@\" > " + (root.path / "avahi-argv").string() + "\n"
               "echo \"Established under name '$3'\"\n"
               "exec sleep 300\n");
  // The fakes folder comes first in PATH, so the engine finds this script before an installed
  // avahi-publish; the rest of PATH keeps the other programs reachable.
  EngineProcess engine(root, {.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const std::uint16_t port = free_port();
  ASSERT_EQ(engine.put("api/settings", R"({"lan":{"hostname":"study-pc"}})").status, 200u);
  ASSERT_EQ(enable_remote_access(engine, kPassword, port).status, 200u);

  json lan;
  // The name appears some time after the PUT has returned, so the settings are polled every 50 ms
  // for up to 20 seconds. On a timeout the check below fails and prints the last state seen.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    lan = engine.get("api/settings").json()["lan"];
    if (lan.contains("mdns_name")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lan.value("mdns_name", ""), "study-pc.local") << lan.dump() << engine.log();
  ASSERT_FALSE(lan["urls"].empty());
  EXPECT_EQ(lan["urls"][0], "https://study-pc.local:" + std::to_string(port) + "/");
  std::istringstream argv(read_text_file(root.path / "avahi-argv"));
  std::vector<std::string> args;
  for (std::string a; std::getline(argv, a);) args.push_back(a);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-a");
  EXPECT_EQ(args[1], "-R");
  EXPECT_EQ(args[2], "study-pc.local");
  boost::system::error_code ec;
  // The error code form reports a bad address instead of throwing, and accepts IPv4 and IPv6
  // alike, since the address depends on the computer running the test.
  boost::asio::ip::make_address(args[3], ec);
  EXPECT_FALSE(ec) << args[3];

  // Off ends the announcement.
  ASSERT_EQ(engine.put("api/settings", R"({"lan":{"enabled":false}})").status, 200u);
  // Read once, without polling: the name must be gone by the time the PUT has answered.
  EXPECT_FALSE(engine.get("api/settings").json()["lan"].contains("mdns_name"));
}

}  // namespace
