// WebSocket connect and the event stream against the scripted server.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/client/event_stream.hpp"
#include "engine/client/websocket.hpp"
#include "support/main_loop.hpp"
#include "scripted_server.hpp"

namespace cv {
namespace {

using test::ScriptedServer;
using test::SeenRequest;


TEST(ConsoleWsUrl, ReplacesTheFirstHttpOnly) {
  EXPECT_EQ(console_ws_url("http://127.0.0.1:5/"), "ws://127.0.0.1:5/");
  EXPECT_EQ(console_ws_url("http://a/http://b/"), "ws://a/http://b/");
  EXPECT_EQ(console_ws_url("https://a/"), "https://a/");
}

// An empty text is still a message, distinct from `nullopt`. The member's name is matched by case,
// and an array that holds the word "error" has no such member.
TEST(ErrorMessage, OnlyAStringErrorMember) {
  EXPECT_EQ(error_message(nlohmann::json{{"error", "x"}}), "x");
  EXPECT_EQ(error_message(nlohmann::json{{"error", ""}}), "");
  EXPECT_EQ(error_message(nlohmann::json{{"error", 1}}), std::nullopt);
  EXPECT_EQ(error_message(nlohmann::json{{"Error", "x"}}), std::nullopt);
  EXPECT_EQ(error_message(nlohmann::json::array({"error"})), std::nullopt);
}

// The server picks the same subprotocol the client asks for, so the handshake passes. Both texts
// follow at once and then the server stays quiet, which the read with a time-out relies on.
TEST(EngineWsConnect, SendsTokenAndReadsMessages) {
  ScriptedServer server([](const SeenRequest&) { return test::ws_reply({"one", "two"}, "binary"); });
  EngineClient client(server.base_url(), "tok");
  auto conn = engine_ws_connect(client, console_ws_url(server.base_url()) + "api/vms/a%2Fb/vnc", "binary");
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(server.requests().back().headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(server.requests().back().headers.at("sec-websocket-protocol"), "binary");
  // The encoded slash must arrive as sent: decoded, `a%2Fb` would become two path segments.
  EXPECT_EQ(server.requests().back().target, "/api/vms/a%2Fb/vnc");
  EXPECT_EQ(conn.value().read().message->data, "one");
  EXPECT_EQ(conn.value().read().message->data, "two");
  // Nothing more comes: a read with a time-out gives up and loses nothing.
  EXPECT_EQ(conn.value().read(std::chrono::milliseconds(50)).end, WsReadEnd::TimedOut);
  server.drop_connections();
  EXPECT_FALSE(conn.value().read(std::chrono::seconds(5)).message);
}

// Two groups of failures: a refusal over HTTP keeps its status, here 409, while one found by the
// client itself, such as a bad URL, header or subprotocol, has status 0. Neither names a field.
TEST(EngineWsConnect, Failures) {
  ScriptedServer refusing([](const SeenRequest& r) {
    // The reason is expected back as a sentence, with a capital and a full stop: "the virtual
    // machine isn't running" becomes "The virtual machine isn't running."
    if (r.target == "/json") return test::http_reply(409, R"({"error":"the virtual machine isn't running"})");
    // The byte FF can't occur in UTF-8; the message must hold the replacement character, EF BF BD,
    // in its place.
    if (r.target == "/bad-utf8") return test::http_reply(409, "bad \xFF byte");
    if (r.target == "/wrong-protocol") return test::ws_reply({}, "other");
    if (r.target == "/unasked-protocol") return test::ws_reply({}, "binary");
    // Reached by `/empty`: with no body there is no text to show, so the message is expected to be
    // empty too.
    return test::http_reply(409, "");
  });
  const std::string base = console_ws_url(refusing.base_url());
  EngineClient client(refusing.base_url(), "tok");
  struct Case {
    const char* name;
    // Held per case because the line feed case needs a client with another token.
    EngineClient client;
    std::string url;
    std::optional<std::string_view> protocol;
    std::optional<std::string> message;  // nullopt: any text
    int status;
  } cases[] = {
      {"409 with an error member", client, base + "json", std::nullopt,
       "The virtual machine isn't running.", 409},
      {"409 with an empty body", client, base + "empty", std::nullopt, "", 409},
      {"refusal body not UTF-8", client, base + "bad-utf8", std::nullopt, "Bad \xEF\xBF\xBD byte.", 409},
      {"wrong subprotocol", client, base + "wrong-protocol", "binary", std::nullopt, 0},
      {"subprotocol not asked for", client, base + "unasked-protocol", std::nullopt, std::nullopt, 0},
      {"line feed in the token", EngineClient(refusing.base_url(), "a\nb"), base + "json", std::nullopt,
       "header", 0},
      {"https base URL", client, console_ws_url("https://127.0.0.1:1/") + "api/events", std::nullopt,
       std::nullopt, 0},
      {"no port", client, "ws://127.0.0.1/api/events", std::nullopt, std::nullopt, 0},
  };
  for (auto& c : cases) {
    auto r = engine_ws_connect(c.client, c.url, c.protocol);
    // Ends the whole test on an unexpected success, since the lines below need an error to look
    // at.
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().message, *c.message) << c.name;
    } else {
      EXPECT_FALSE(r.error().message.empty()) << c.name;
    }
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().field, std::nullopt) << c.name;
  }
}

// Collects the events the stream thread sends, on this thread's main loop.
struct EventLog {
  // The attached callback keeps `this`, so a log must stay where it was made. Events arrive only
  // while the test pumps the main loop, so a test has to pump before it looks at them.
  AppEventChannel channel = make_app_event_channel();
  std::vector<AppEvent> events;
  EventLog() {
    channel.receiver.attach([this](AppEvent e) { events.push_back(std::move(e)); });
  }
  // Gives the events in order of arrival as one line, such as "up vm:a removed:gone job:j1", so
  // that a single comparison checks kinds, ids and order.
  std::string kinds() const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += ' ';
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, VmUpdated>) out += "vm:" + v.vm.id;
            if constexpr (std::is_same_v<T, VmRemoved>) out += "removed:" + v.id;
            if constexpr (std::is_same_v<T, JobUpdated>) out += "job:" + v.job.id;
            if constexpr (std::is_same_v<T, EngineConnected>) out += v.connected ? "up" : "down";
            if constexpr (std::is_same_v<T, EngineChanged>) out += "changed";
          },
          e);
    }
    return out;
  }
};

// Nine texts give four events. The first gives "up" though it isn't JSON; the machine `a`, the
// removal of `gone` and the job give one each. The other five are dropped without ending the
// stream: a machine without an id, a type in the wrong case, a numeric id, an array and an unknown
// type.
TEST(EventStream, TurnsMessagesIntoEventsAndIgnoresTheRest) {
  const std::string job = R"({"id":"j1","kind":"k","title":"t","state":"running","progress":0.5,"message":"m","created":1})";
  ScriptedServer server([&](const SeenRequest&) {
    return test::ws_reply({
        "not json",                                              // still counts as the first text
        R"({"type":"vm","vm":{"id":"a","name":"A","state":"running"}})",
        R"({"type":"vm","vm":{"name":"no id","state":"running"}})",  // unreadable: dropped
        R"({"type":"VM","vm":{"id":"b","name":"B","state":"running"}})",  // case matters
        R"({"type":"vm-removed","id":5})",
        R"({"type":"vm-removed","id":"gone"})",
        R"({"type":"job","job":)" + job + "}",
        R"(["type","vm"])",
        R"({"type":"other"})",
    });
  });
  // The log and the flag are declared before the thread, so they are destroyed after it.
  EventLog log;
  EventStopFlag stop;
  EventStreamThread thread(EngineClient(server.base_url(), "tok"), log.channel.sender, stop);
  ASSERT_TRUE(cvtest::pump_until([&] { return log.events.size() >= 4; })) << log.kinds();
  EXPECT_EQ(log.kinds(), "up vm:a removed:gone job:j1");
  thread.stop_and_join();
}

// "Connected" is reported on the first text, not on the handshake: here the upgrade succeeds and
// three pings arrive, yet no event may come.
TEST(EventStream, PingsAloneNeverConnect) {
  ScriptedServer server([](const SeenRequest&) { return test::ws_reply({}, "", 3); });
  EventLog log;
  EventStopFlag stop;
  EventStreamThread thread(EngineClient(server.base_url(), "tok"), log.channel.sender, stop);
  // A fixed time, as there is no event to wait for; a wrong one would have arrived by then.
  cvtest::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.kinds(), "");
  // The thread is blocked in a read: stopping shuts its socket and joins at once.
  const auto start = std::chrono::steady_clock::now();
  thread.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(EventStream, StopEndsAHandshakeTheEngineNeverAnswers) {
  // The engine accepts the connection but never answers the upgrade.
  ScriptedServer server([](const SeenRequest&) { return test::silent_reply(); });
  EventLog log;
  EventStopFlag stop;
  EventStreamThread thread(EngineClient(server.base_url(), "tok"), log.channel.sender, stop);
  // The server records a request before it decides to stay silent, so from here on the client has
  // sent its upgrade and is waiting for the answer.
  ASSERT_TRUE(cvtest::pump_until([&] { return !server.requests().empty(); }));
  thread.stop_and_join();  // would wait forever if the handshake ignored the flag
  EXPECT_EQ(log.kinds(), "");
}

// The server treats each connection alike, so the first text after the reconnect gives the second
// "up". The text's own type makes no event; it just counts as a sign of life.
TEST(EventStream, ReportsLossesAndReconnects) {
  ScriptedServer server([](const SeenRequest&) { return test::ws_reply({R"({"type":"hello"})"}); });
  EventLog log;
  EventStopFlag stop;
  EventStreamSettings quick{std::chrono::milliseconds(100)};
  EventStreamThread thread(EngineClient(server.base_url(), "tok"), log.channel.sender, stop, quick);
  ASSERT_TRUE(cvtest::pump_until([&] { return log.events.size() >= 1; }));
  server.drop_connections();
  // Three events are the first "up", the "down" from the dropped connection and the "up" of the
  // next one.
  ASSERT_TRUE(cvtest::pump_until([&] { return log.events.size() >= 3; })) << log.kinds();
  EXPECT_EQ(log.kinds(), "up down up");
  thread.stop_and_join();
}

TEST(EventStream, EndsWhenTheReceiverIsGone) {
  ScriptedServer server([](const SeenRequest&) { return test::ws_reply({R"({"type":"hello"})"}); });
  auto channel = make_app_event_channel();
  EventStopFlag stop;
  { AppEventReceiver dropped = std::move(channel.receiver); }
  // Set only after the stream function has returned, so the wait below can tell a finished stream
  // from a stuck one without joining first.
  std::promise<void> ended;
  std::future<void> ends = ended.get_future();
  std::thread t([&] {
    run_event_stream(EngineClient(server.base_url(), "tok"), channel.sender, stop, EventStreamSettings{});
    ended.set_value();
  });
  // It returns by itself: its first send fails. Otherwise the flag ends it, so the test can say so.
  const bool by_itself = ends.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Without this, the join would hang on a stream that didn't end by itself.
  if (!by_itself) stop.set();
  t.join();
  EXPECT_TRUE(by_itself) << "the stream went on with nobody to receive its events";
  // Shows that the stream did reach the server, and didn't return before trying.
  EXPECT_FALSE(server.requests().empty());
}

}  // namespace
}  // namespace cv
