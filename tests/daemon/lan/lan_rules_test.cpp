// The pure rules of remote access: the network name, the peers let in, the sign-in
// limit and cookies over time, and the certificate the engine keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "lan/host_label.hpp"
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

TEST(SignInLimiter, FiveFailuresAMinuteCountingThoseInFlight) {
  cvd::SignInLimiter limiter;
  const auto t0 = cvd::Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.begin("10.0.0.2", t0)) << i;
  EXPECT_FALSE(limiter.begin("10.0.0.2", t0));  // five still being checked
  EXPECT_TRUE(limiter.begin("10.0.0.3", t0));   // another peer has its own
  for (int i = 0; i < 5; ++i) limiter.end("10.0.0.2", false, t0);
  EXPECT_FALSE(limiter.begin("10.0.0.2", t0 + 59s));
  EXPECT_TRUE(limiter.begin("10.0.0.2", t0 + 60s));  // the minute passed
  limiter.end("10.0.0.2", true, t0 + 60s);
  // A right password clears the failures; an unchecked attempt doesn't count.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(limiter.begin("10.0.0.2", t0 + 61s));
    limiter.end("10.0.0.2", false, t0 + 61s);
  }
  ASSERT_TRUE(limiter.begin("10.0.0.2", t0 + 61s));
  limiter.drop("10.0.0.2");
  EXPECT_TRUE(limiter.begin("10.0.0.2", t0 + 61s));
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
    std::string tmpl = (fs::temp_directory_path() / "corrivan-tls-XXXXXX").string();
    dir = fs::path(::mkdtemp(tmpl.data())) / "tls";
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
