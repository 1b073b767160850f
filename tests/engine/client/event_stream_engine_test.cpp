// The event stream against the real engine, with its keep-alive made short: a
// stream with nothing to say stays up for as long as both ends live.

#include <gtest/gtest.h>
#include <poll.h>

#include "daemon/engine_fixture.hpp"
#include "engine/client/event_stream.hpp"
#include "engine/client/websocket.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until the engine has closed `conn`'s socket, without reading
// from it: a client that never reads never answers a ping.
bool engine_dropped(const WsConnection& conn, std::chrono::milliseconds deadline) {
  return cvtest::pump_until(
      [&] {
        pollfd p{conn.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
      },
      deadline);
}

TEST(EventStreamWithTheEngine, AQuietStreamOutlastsTheSilenceLimitThatDropsAClientWhoNeverAnswers) {
  cvtest::EngineRoot root;
  cvtest::EngineOptions options;
  options.env = {{"CORRIVAN_EVENTS_PING_MS", "100"}, {"CORRIVAN_EVENTS_SILENCE_MS", "400"}};
  cvtest::EngineProcess engine(root, options);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const EngineClient client(engine.url(), engine.token());

  auto channel = make_app_event_channel();
  std::vector<bool> connected;
  channel.receiver.attach([&](AppEvent e) {
    if (auto* c = std::get_if<EngineConnected>(&e)) connected.push_back(c->connected);
  });
  EventStopFlag stop;
  EventStreamThread thread(client, channel.sender, stop, EventStreamSettings{100ms});
  ASSERT_TRUE(cvtest::pump_until([&] { return !connected.empty(); }));
  ASSERT_TRUE(connected.front());

  // One after another, clients that never read are dropped once the limit has
  // passed; the application's stream, open before and all along, stays up.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto silent = engine_ws_connect(client, console_ws_url(client.base_url()) + "api/events");
    ASSERT_TRUE(silent.ok()) << silent.error().message;
    EXPECT_TRUE(engine_dropped(silent.value(), 30s)) << engine.log();
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(connected, std::vector<bool>{true}) << "the stream was dropped and reconnected";
  thread.stop_and_join();
}

}  // namespace
}  // namespace cv
