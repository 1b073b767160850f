// Pure pieces of the wire: target splitting and decoding, the token check, the password hash.
#include <gtest/gtest.h>

#include "core/token.hpp"
#include "http/request_target.hpp"
#include "settings/lan_password.hpp"

namespace {

TEST(RequestTarget, SplitsBeforeDecoding) {
  using cvd::TargetFault;
  // An empty fault means the target must parse into exactly these segments; otherwise the segments
  // are not compared. Splitting comes first, so the %2F in "a%2Fb" becomes a slash inside one
  // segment instead of a separator. Dot segments must be recognised after decoding, since "%2e%2e"
  // is refused just like "..". A plus sign stays a plus sign.
  struct Case {
    const char* target;
    std::vector<std::string> segments;
    std::optional<TargetFault> fault;
  } cases[] = {
      {"/api/vms/a%2Fb/config", {"api", "vms", "a/b", "config"}, {}},
      {"/api/vms/caf%C3%A9", {"api", "vms", "caf\xC3\xA9"}, {}},
      {"/api/vms/a+b%20c", {"api", "vms", "a+b c"}, {}},
      {"/api/vms/%2e%2e", {}, TargetFault::NoSuchAddress},
      {"/api/vms/%2E", {}, TargetFault::NoSuchAddress},
      {"/api/vms/..", {}, TargetFault::NoSuchAddress},
      {"/api//vms", {}, TargetFault::NoSuchAddress},
      {"/api/vms/", {}, TargetFault::NoSuchAddress},
      {"/", {}, TargetFault::NoSuchAddress},
      {"api/vms", {}, TargetFault::NoSuchAddress},
      {"/api/a%00", {}, TargetFault::NoSuchAddress},
      {"/api/%G0", {}, TargetFault::BadEscape},
      {"/api/%", {}, TargetFault::BadEscape},
      {"/api/%a", {}, TargetFault::BadEscape},
  };
  for (const auto& c : cases) {
    const auto parsed = cvd::parse_request_target(c.target);
    if (c.fault) {
      ASSERT_FALSE(parsed.ok()) << c.target;
      EXPECT_EQ(parsed.error(), *c.fault) << c.target;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.target;
      EXPECT_EQ(parsed.value().segments, c.segments) << c.target;
    }
  }
}

TEST(RequestTarget, QueryMembersAreDecodedAndDoNotReachSegments) {
  // Names and values are decoded after the split: "de%6Cete" reads as "delete", the %2F in x stays
  // inside its value, and "flag" without an equals sign gets an empty value.
  const auto parsed = cvd::parse_request_target("/api/vms/x/log?tail=20&files=de%6Cete&flag&x=a%2Fb");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().segments, (std::vector<std::string>{"api", "vms", "x", "log"}));
  const std::map<std::string, std::string> expected = {{"tail", "20"}, {"files", "delete"}, {"flag", ""}, {"x", "a/b"}};
  EXPECT_EQ(parsed.value().query, expected);
  EXPECT_FALSE(cvd::parse_request_target("/api/host?tail=%zz").ok());
  // A member given twice, however it is spelled, is refused: the last one won't win.
  for (const char* twice : {"/api/vms/q?files=keep&files=delete", "/api/vms/q?files=delete&fil%65s=delete",
                            "/api/vms/q?flag&flag", "/api/vms/q?tail=1&x=2&tail=1"}) {
    // Names are compared once decoded, so "fil%65s" repeats "files". Equal values don't excuse a
    // repeat either, as "flag&flag" shows.
    const auto repeated = cvd::parse_request_target(twice);
    ASSERT_FALSE(repeated.ok()) << twice;
    EXPECT_EQ(repeated.error(), cvd::TargetFault::RepeatedQuery) << twice;
  }
}

TEST(TokenCheck, AcceptsOnlyTheExactBearerToken) {
  // 32 random bytes are written as 64 hex digits.
  const std::string token = cvd::random_hex(32);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, cvd::random_hex(32));
  const cvd::TokenCheck check(token);
  EXPECT_TRUE(check.matches_header("Bearer " + token));
  // Near misses: no header text, no token, a trailing space, a lower-case scheme, the token
  // without its scheme, one digit missing, and a doubled space. The comparison neither trims nor
  // folds case.
  for (const std::string& bad : std::vector<std::string>{std::string(), "Bearer ", "Bearer " + token + " ", "bearer " + token, token,
                                "Bearer " + token.substr(1), "Bearer  " + token}) {
    EXPECT_FALSE(check.matches_header(bad)) << bad;
  }
}

TEST(LanPassword, HashMatchesOnlyItsPasswordAndHoldsNoClearText) {
  const auto hash = cvd::hash_lan_password("correct horse");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(hash.value().starts_with("scrypt$15$8$1$"));
  EXPECT_EQ(hash.value().find("correct"), std::string::npos);
  EXPECT_NE(hash.value(), cvd::hash_lan_password("correct horse").value());  // fresh salt each time
  // The salt differs between calls, so a password can't be checked by hashing it again and
  // comparing strings; the matcher has to work from the stored hash.
  EXPECT_TRUE(cvd::lan_password_matches("correct horse", hash.value()));
  EXPECT_FALSE(cvd::lan_password_matches("correct horsE", hash.value()));
  // A stored value that is cut short or malformed counts as a mismatch and doesn't raise an error.
  EXPECT_FALSE(cvd::lan_password_matches("correct horse", "scrypt$15$8$1$bad"));
  EXPECT_FALSE(cvd::lan_password_matches("correct horse", ""));
}

}  // namespace
