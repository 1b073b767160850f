// The engine's wire conventions over loopback: token, Host, routing, errors, limits.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;

// All cases share one engine process, so settings stored by one case are still there for the next.
// A case that checks a stored value has to allow for what the others wrote.
class EngineHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new EngineRoot();
    engine_ = new EngineProcess(*root_);
    ASSERT_TRUE(engine_->wait_ready()) << engine_->log();
  }
  static void TearDownTestSuite() {
    // The engine was started on this root, so it goes first; the root must outlive it.
    delete engine_;
    delete root_;
  }
  // After each case the engine still serves, on a fresh connection too.
  void TearDown() override {
    HttpConnection fresh(engine_->port(), engine_->token());
    EXPECT_EQ(fresh.send("GET", "api/host").status, 200u);
  }
  static inline EngineRoot* root_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
};

// The object check comes first because value() throws on any other kind of JSON. ASSERT_TRUE
// leaves only this helper, so the caller carries on with its next check.
void expect_error(const HttpReply& r, unsigned status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body << r.error;
  const auto j = r.json();
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("error", ""), text);
  EXPECT_EQ(r.content_type, "application/json");
}

TEST_F(EngineHttp, EveryRequestNeedsTheToken) {
  const std::string needs = "Corrivan's engine needs its token.";
  // A real token is 64 characters. The 63-character prefix and the 65-character extension agree
  // with it as far as they go, so a comparison that ignored length would let them through; the 64
  // zeros have the right length and the wrong content.
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
  } cases[] = {
      {"missing", std::nullopt},
      {"wrong token", "Bearer " + std::string(64, '0')},
      {"token prefix", "Bearer " + engine_->token().substr(0, 63)},
      {"token plus a byte", "Bearer " + engine_->token() + "0"},
      {"other scheme", "Basic " + engine_->token()},
      {"bare token", engine_->token()},
  };
  for (const auto& c : cases) {
    // The connection is given the right token, so the final false in each send has to keep it out
    // of the request; otherwise the "missing" case would be answered normally.
    HttpConnection conn(engine_->port(), engine_->token());
    std::map<std::string, std::string> headers;
    if (c.authorization) headers["Authorization"] = *c.authorization;
    SCOPED_TRACE(c.name);
    expect_error(conn.send("GET", "api/host", std::nullopt, headers, false), 401, needs);
    // Refused before the body is read or the route looked up.
    expect_error(conn.send("PUT", "api/settings", R"({"theme":"dark"})", headers, false), 401, needs);
    expect_error(conn.send("GET", "api/no/such/thing", std::nullopt, headers, false), 401, needs);
  }
  // A refused PUT that still took effect would show "dark" here. This holds only while no case in
  // this suite stores a theme.
  EXPECT_EQ(engine_->get("api/settings").json()["theme"], "system");
}

TEST_F(EngineHttp, UpgradesNeedTheTokenToo) {
  for (const std::string& path : {std::string("api/events"), std::string("api/vms/some-vm/vnc")}) {
    // The empty string means no token at all: it becomes nullopt in the connect call below.
    for (const std::string& token : {std::string(), std::string(64, 'f')}) {
      SCOPED_TRACE(path + " token '" + token + "'");
      WebSocketClient ws;
      EXPECT_FALSE(ws.connect(engine_->port(), path, token.empty() ? std::nullopt : std::optional(token),
                              path.ends_with("vnc") ? std::optional<std::string>("binary") : std::nullopt));
      EXPECT_EQ(ws.refused_status, 401u);
      EXPECT_EQ(nlohmann::json::parse(ws.refused_body, nullptr, false).value("error", ""),
                "Corrivan's engine needs its token.");
    }
  }
}

TEST_F(EngineHttp, HostMustNameThisEngine) {
  const std::string port = std::to_string(engine_->port());
  // Each value gets one part wrong: the name, the port, a missing port, or another loopback
  // address. The requests carry the token, so the 400 can only come from Host.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "localhost", "127.0.0.2:" + port}) {
    HttpConnection conn(engine_->port(), engine_->token());
    const auto r = conn.send("GET", "api/host", std::nullopt, {{"Host", host}});
    EXPECT_EQ(r.status, 400u) << host;
  }
  HttpConnection conn(engine_->port(), engine_->token());
  EXPECT_EQ(conn.send("GET", "api/host", std::nullopt, {{"Host", "localhost:" + port}}).status, 200u);
}

TEST_F(EngineHttp, RoutesOnDecodedSegmentsOfTheRawTarget) {
  const std::string no_address = "There's no such address.";
  // An encoded slash stays inside one segment: the job lookup sees the id "a/b".
  expect_error(engine_->get("api/jobs/a%2Fb"), 404, "There's no job a/b; the engine may have restarted.");
  // The query is split off before decoding, so %3F becomes a question mark inside the id instead
  // of starting a query.
  expect_error(engine_->get("api/jobs/a%20b%3Fc"), 404, "There's no job a b?c; the engine may have restarted.");
  // The same characters unencoded make another path.
  expect_error(engine_->get("api/jobs/a/b"), 404, no_address);
  // "%2e%2e" decodes to ".." and is neither resolved upwards nor looked up as a job id. A broken
  // escape, not hex or cut short, is a 400, while "%68ost" decodes to "host" and matches.
  struct Case {
    const char* target;
    unsigned status;
  } cases[] = {
      {"api/jobs/%2e%2e", 404},   {"api/jobs/.", 404},     {"api//jobs", 404},       {"api/jobs/", 404},
      {"api/jobs/a%00b", 404},    {"api/jobs/%zz", 400},   {"api/jobs/%4", 400},     {"api/nothing", 404},
      {"api/host/extra", 404},    {"api/%68ost", 200},     {"api/host?tail=5", 200}, {"api/jobs?", 200},
  };
  for (const auto& c : cases) {
    const auto r = engine_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // An unknown job is a 404 too, so the text is what shows that no route matched.
    if (c.status == 404) {
      EXPECT_EQ(r.json().value("error", ""), no_address) << c.target;
    }
  }
  expect_error(engine_->http().send("DELETE", "api/host"), 405, "That method isn't used here.");
  expect_error(engine_->http().send("POST", "api/jobs"), 405, "That method isn't used here.");
}

TEST_F(EngineHttp, BadInputGetsItsErrorReplyOnAKeptConnection) {
  HttpConnection conn(engine_->port(), engine_->token());
  const auto malformed = conn.send("PUT", "api/settings", R"({"theme": )");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_TRUE(malformed.json().value("error", "").starts_with("That request isn't valid JSON: ")) << malformed.body;
  EXPECT_TRUE(malformed.json().value("error", "").ends_with(".")) << malformed.body;
  // Valid JSON is not enough: settings must be an object.
  for (const char* body : {"[]", "\"text\"", "12", "null"}) {
    EXPECT_EQ(conn.send("PUT", "api/settings", body).status, 400u) << body;
  }
  // Nesting: the application reads 127 levels (the body itself is one), so that passes and
  // nothing deeper is stored.
  const auto nested = [](int depth) { return "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_EQ(conn.send("PUT", "api/settings", nested(126)).status, 200u);
  // 127 arrays inside the object make 128 levels, one too many. The million-deep body is about 2
  // MB, well below the size refused with 413, so depth alone decides.
  for (int depth : {127, 1000000}) {
    const auto deep = conn.send("PUT", "api/settings", nested(depth));
    EXPECT_EQ(deep.status, 400u) << deep.body;
  }
  // The refused bodies must not have replaced the value stored at depth 126.
  EXPECT_EQ(engine_->get("api/settings").json()["deep"], nlohmann::json::parse(nested(126))["deep"]);
  // An empty body counts as {}.
  EXPECT_EQ(conn.send("PUT", "api/settings", "").status, 200u);
  EXPECT_EQ(conn.send("GET", "api/host").status, 200u);
  EXPECT_TRUE(conn.is_open());
}

TEST_F(EngineHttp, OversizedRequestsAreRefused) {
  {
    HttpConnection conn(engine_->port(), engine_->token());
    // The wrapper adds 8 bytes to 10 MiB of filler. The JSON is valid, so only its size can get it
    // refused.
    const std::string big = "{\"x\":\"" + std::string(10 * 1024 * 1024, 'a') + "\"}";
    const auto r = conn.send("PUT", "api/settings", big);
    EXPECT_EQ(r.status, 413u) << r.error;
  }
  {
    HttpConnection conn(engine_->port(), engine_->token());
    // Oversized headers get 413 as well, the same status as an oversized body.
    const auto r = conn.send("GET", "api/host", std::nullopt, {{"X-Filler", std::string(17 * 1024, 'h')}});
    EXPECT_EQ(r.status, 413u) << r.error;
  }
  {
    // Just under both limits is fine.
    HttpConnection conn(engine_->port(), engine_->token());
    EXPECT_EQ(conn.send("GET", "api/host", std::nullopt, {{"X-Filler", std::string(15 * 1024, 'h')}}).status, 200u);
  }
  // Nothing of the refused body may have reached the settings.
  EXPECT_EQ(engine_->get("api/settings").json().count("x"), 0u);
}

}  // namespace
