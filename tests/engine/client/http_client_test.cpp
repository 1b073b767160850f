// EngineClient over HTTP against the scripted server: request shapes, error
// bodies, redirects, limits, time-outs and the probe.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/client/engine_client.hpp"
#include "engine/client/paths.hpp"
#include "scripted_server.hpp"

namespace cv {
namespace {

using test::ScriptedReply;
using test::ScriptedServer;
using test::SeenRequest;
using nlohmann::json;

// The reply is captured by value because the server outlives this call's arguments. The server is
// built directly in the caller's variable, so it is never copied or moved.
ScriptedServer replying(int status, std::string body) {
  return ScriptedServer([=](const SeenRequest&) { return test::http_reply(status, body); });
}

// The rule looks only at the last character: a slash is added when it is missing, and nothing
// checks that the text is a URL. An empty string therefore becomes "/".
TEST(EngineClientNew, BaseUrlGetsOneTrailingSlash) {
  EXPECT_EQ(EngineClient("http://127.0.0.1:9/", "t").base_url(), "http://127.0.0.1:9/");
  EXPECT_EQ(EngineClient("http://127.0.0.1:9", "t").base_url(), "http://127.0.0.1:9/");
  EXPECT_EQ(EngineClient("", "t").base_url(), "/");
}

TEST(EngineSend, RequestShapes) {
  ScriptedServer server = replying(200, "{}");
  EngineClient client(server.base_url(), "tok");
  // Written with b before a on purpose: nlohmann::json keeps object keys sorted, so the text sent
  // starts with a.
  const json body = {{"b", 1}, {"a", "x"}};
  // The method is compared letter by letter. Without a body, GET and DELETE send none, while other
  // methods send {} with a JSON content type, and "get" is one of those others.
  struct Case {
    const char* name;
    const char* method;
    const json* body;
    const char* sent_body;  // nullptr: no body and no Content-Type
  } cases[] = {
      {"get without body", "GET", nullptr, nullptr},
      {"delete without body", "DELETE", nullptr, nullptr},
      {"post without body sends {}", "POST", nullptr, "{}"},
      {"put without body sends {}", "PUT", nullptr, "{}"},
      {"lower-case get counts as another method", "get", nullptr, "{}"},
      {"get with a body sends it", "GET", &body, R"({"a":"x","b":1})"},
      {"post body is compact, keys sorted", "POST", &body, R"({"a":"x","b":1})"},
  };
  for (const auto& c : cases) {
    auto r = engine_send(client, c.method, "api/x", c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.target, "/api/x") << c.name;
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok") << c.name;
    if (c.sent_body) {
      EXPECT_EQ(seen.body, c.sent_body) << c.name;
      // Looks before it reads, so a missing header shows up as a failed comparison and not as an
      // exception from at().
      EXPECT_EQ(seen.headers.count("content-type") ? seen.headers.at("content-type") : "",
                "application/json")
          << c.name;
    } else {
      EXPECT_EQ(seen.body, "") << c.name;
      EXPECT_FALSE(seen.has("content-type")) << c.name;
    }
  }
}

TEST(EngineSend, PathsAreJoinedAsPlainText) {
  ScriptedServer server = replying(200, "{}");
  EngineClient client(server.base_url(), "tok");
  // The identifier's slashes become %2F, so its dots can't climb out of the segment. The part
  // added by hand goes out as written, with /x/../config not shortened on the way.
  ASSERT_TRUE(engine_send(client, "GET", vm_path("a/../b") + "/x/../config").ok());
  EXPECT_EQ(server.requests().back().target, "/api/vms/a%2F..%2Fb/x/../config");
}

// The message comes from the error member if that is text, otherwise from the whole body, and
// "HTTP error." stands in for a blank one. It then gets a capital and, unless it ends in ! or ?, a
// full stop: "gateway down" becomes "Gateway down."
TEST(EngineSend, ErrorReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    // Optional, so that a field sent as "" stays distinct from one that was not sent. It is read
    // even when the error member is unusable.
    std::optional<std::string> field;
  } cases[] = {
      {"lower-case error gets a capital and a full stop", 404,
       R"({"error":"no such machine","field":"id"})", "No such machine.", "id"},
      {"final ! is kept", 409, R"({"error":"It's running!"})", "It's running!", std::nullopt},
      {"final ? is kept", 409, R"({"error":"Why?"})", "Why?", std::nullopt},
      {"empty field is present", 400, R"({"error":"bad","field":""})", "Bad.", ""},
      {"blank body", 500, "  ", "HTTP error.", std::nullopt},
      {"empty body", 500, "", "HTTP error.", std::nullopt},
      {"blank error member", 500, R"({"error":" "})", "HTTP error.", std::nullopt},
      {"number as error: whole body, field still read", 400, R"({"error":5,"field":"name"})",
       R"({"error":5,"field":"name"}.)", "name"},
      {"body not JSON", 502, "gateway down", "Gateway down.", std::nullopt},
      {"JSON array body", 400, R"(["x"])", R"(["x"].)", std::nullopt},
      {"redirect keeps its status", 302, "", "Corrivan's engine answered with an unexpected redirect (302).",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A scripted reply is fixed when the server is made, so each row needs its own.
    ScriptedServer server = replying(c.status, c.body);
    EngineClient client(server.base_url(), "tok");
    auto r = engine_send(client, "POST", "api/x");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().field, c.field) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
  }
}

TEST(EngineSend, RedirectIsNotFollowed) {
  // Made before the redirecting server, whose handler refers to it, and so destroyed after it.
  ScriptedServer target = replying(200, R"({"ok":true})");
  ScriptedServer server([&](const SeenRequest&) {
    // 307 tells a client to repeat the same method and body at the new address. Following it would
    // send the PUT to the other server.
    return test::http_reply(307, "", {{"Location", target.base_url() + "api/x"}});
  });
  auto r = engine_request_json(EngineClient(server.base_url(), "secret"), "PUT", "api/x", json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 307);
  EXPECT_TRUE(target.requests().empty()) << "the token went to another origin";
}

// The same empty 200 is read in three ways: engine_send returns it as empty text,
// engine_request_json turns it into an empty object, and engine_get_json insists on JSON and
// fails.
TEST(EngineSend, EmptySuccessfulReply) {
  ScriptedServer server = replying(200, "");
  EngineClient client(server.base_url(), "tok");
  auto text = engine_send(client, "GET", "api/x");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "");
  auto value = engine_request_json(client, "POST", "api/x", std::nullopt);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), json::object());
  auto get = engine_get_json(client, "api/x");
  ASSERT_FALSE(get.ok());
  // Status 0 marks an error that did not come from the reply's status: the server did say 200
  // here.
  EXPECT_EQ(get.error().status, 0);
  // The message has to carry the position at which parsing failed.
  EXPECT_NE(get.error().message.find("line 1"), std::string::npos) << get.error().message;
}

TEST(EngineSend, ReplyThatCannotBeRead) {
  ClientSettings small;
  small.max_body_bytes = 16;
  {
    // 17 bytes against a limit of 16, the smallest body that is too long. It is refused as a whole
    // and not cut short.
    ScriptedServer server = replying(200, std::string(17, 'x'));
    auto r = engine_send(EngineClient(server.base_url(), "tok", small), "GET", "api/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 0);
  }
  {
    // C3 opens a two-byte UTF-8 character, but 28 is a plain "(" and can't complete it. Invalid
    // UTF-8 is refused even where the caller asks only for text.
    ScriptedServer server = replying(200, "\"\xC3\x28\"");
    auto r = engine_send(EngineClient(server.base_url(), "tok"), "GET", "api/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 0);
  }
  {
    // 130 arrays inside one another are valid JSON of just 260 bytes, so it is the depth that gets
    // refused and not the size.
    ScriptedServer server = replying(200, std::string(130, '[') + std::string(130, ']'));
    auto r = engine_get_json(EngineClient(server.base_url(), "tok"), "api/x");
    ASSERT_FALSE(r.ok()) << "nesting past 127 levels is refused";
  }
}

TEST(EngineSend, NoAnswer) {
  // Made only to get a port that was free a moment ago. Once it is deleted nothing listens there,
  // and the request finds nobody to answer.
  ScriptedServer* gone = new ScriptedServer(replying(200, ""));
  const std::string url = gone->base_url();
  delete gone;
  auto r = engine_send(EngineClient(url, "tok"), "GET", "api/host");
  ASSERT_FALSE(r.ok());
  // Only the start and the end of the sentence are compared; the reason in the brackets is left
  // open.
  EXPECT_TRUE(r.error().message.starts_with("Corrivan's engine didn't answer (")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(").")) << r.error().message;
  EXPECT_EQ(r.error().status, 0);
}

TEST(EngineSend, SilentEngineEndsAtTheReadTimeOut) {
  // The connection is taken but no reply follows, so the read time-out has to end the call.
  ScriptedServer server([](const SeenRequest&) { return test::silent_reply(); });
  ClientSettings quick;
  quick.read_timeout = std::chrono::milliseconds(1000);
  auto r = engine_send(EngineClient(server.base_url(), "tok", quick), "GET", "api/host");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("Corrivan's engine didn't answer (")) << r.error().message;
}

TEST(EngineSend, TokenWithControlBytesSendsNothing) {
  ScriptedServer server = replying(200, "{}");
  // A line feed or carriage return would end the Authorization header early and let the rest of
  // the token pass as further header text. DEL is refused along with them.
  for (const char* token : {"a\nb", "a\rb", "a\x7f"}) {
    auto r = engine_send(EngineClient(server.base_url(), token), "GET", "api/host");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "header");
    EXPECT_EQ(r.error().status, 0);
  }
  EXPECT_TRUE(server.requests().empty());
  // A tab is allowed inside a header value, so it must not be caught by the same rule.
  EXPECT_TRUE(engine_send(EngineClient(server.base_url(), "a\tb"), "GET", "api/host").ok());
}

TEST(EngineSend, CopiesReuseOneConnection) {
  ScriptedServer server = replying(200, "{}");
  EngineClient client(server.base_url(), "tok");
  for (int i = 0; i < 5; ++i) {
    // Each copy is gone by the end of its turn, yet the next one uses the same connection. The
    // connection is therefore shared between copies and not owned by any one of them.
    EngineClient copy = client;
    ASSERT_TRUE(engine_send(copy, "GET", "api/host").ok());
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(EngineProbe, AnswersOnlyBelow400WithinTheDeadline) {
  ClientSettings quick;
  quick.probe_timeout = std::chrono::milliseconds(300);
  // 302 is in the list too: although it lies below 400, a redirect does not count as an answer.
  for (int status : {401, 503, 302}) {
    ScriptedServer server = replying(status, "");
    EXPECT_FALSE(engine_probe(EngineClient(server.base_url(), "tok", quick))) << status;
  }
  ScriptedServer ok = replying(200, R"({"qemu_missing":false})");
  EXPECT_TRUE(engine_probe(EngineClient(ok.base_url(), "tok", quick)));
  EXPECT_EQ(ok.requests().back().target, "/api/host");
  ScriptedServer silent([](const SeenRequest&) { return test::silent_reply(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_probe(EngineClient(silent.base_url(), "tok", quick)));
  // Far more than the 300 ms set above, so a slow machine doesn't fail the test, while a probe
  // that ignored its time-out and kept waiting would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(EncodePathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  // Encoding works on bytes, so a two-byte character gives two groups. The percent sign is encoded
  // as well, which means that text already encoded would be encoded twice.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"\xC3\xA9", "%C3%A9"},
      {"50%?#", "50%25%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// The name passed as an identifier can hold slashes and spaces without adding a level to the path,
// and a space becomes %20, not a plus sign. Indexes are written as plain numbers.
TEST(EnginePaths, IdentifiersEncodedFixedWordsNot) {
  EXPECT_EQ(power_action_path("a/b c", "start"), "api/vms/a%2Fb%20c/actions/start");
  EXPECT_EQ(snapshot_path("a/b", "t 1"), "api/vms/a%2Fb/snapshots/t%201");
  EXPECT_EQ(dismiss_problem_path("v", "qemu/exited"), "api/vms/v/problems/qemu%2Fexited/dismiss");
  EXPECT_EQ(disk_resize_path("v w", 2), "api/vms/v%20w/disks/2/resize");
  EXPECT_EQ(cdrom_media_path("v", 0), "api/vms/v/cdroms/0/media");
  EXPECT_EQ(job_path("j/1"), "api/jobs/j%2F1");
  // The query is added after the identifier has been encoded, so its question mark stays a
  // separator.
  EXPECT_EQ(vm_delete_path("v/1", true), "api/vms/v%2F1?files=delete");
  EXPECT_EQ(install_delete_path("usr/bin q"), "api/installs/usr%2Fbin%20q");
  EXPECT_EQ(console_path("a/b"), "api/vms/a%2Fb/vnc");
}

// A worker thread that used the TLS library, still ending as the process exits, finds
// the library's state whole (the library's own exit clean-up freed it under the thread,
// which the sanitized build reports as a double free or a leak).
TEST(EngineClientExit, AWorkerThreadEndingAtExitLeavesTheTlsLibraryWhole) {
  // Run as a program of its own, because what happens while a process exits can be judged only
  // from outside it.
  const std::string probe = std::string(CORRIVAN_BIN_DIR) + "/http_exit_probe";
  const int status = std::system(probe.c_str());
  // The exit code means something only after a normal exit, so this comes first. The command runs
  // through a shell, which may report a crash of the probe as a non-zero code; the next check
  // catches that.
  ASSERT_TRUE(WIFEXITED(status)) << "the probe was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cv
