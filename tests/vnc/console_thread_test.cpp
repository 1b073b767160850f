// The console thread over a real WebSocket: the upgrade it asks for, refusals,
// input on an idle screen, its end when the view lets go, and quit.
#include <gtest/gtest.h>

#include <future>

#include "console_run.hpp"
#include "engine/client/websocket.hpp"
#include "rfb_script.hpp"
#include "ws_bridge.hpp"

namespace cvtest {
namespace {

// The script runs on the server's side and hands what it saw back through the two promises. It
// holds them by reference, so they are declared before the bridge and destroyed after it.
TEST(ConsoleThread, ConnectsWithTheTokenAndBinarySubprotocolAndSendsIdleInput) {
  std::promise<std::string> key_seen;
  std::promise<bool> close_frame;
  WsBridgeOptions options;
  options.script = [&key_seen, &close_frame](WsPeer& peer) {
    peer.send(greeting_38(640, 480, "QEMU (box)"));
    // Version, security choice, ClientInit, setup, first request.
    if (!peer.read(12 + 1 + 1 + 48 + 10, 30s)) {
      // Both promises are set on this early way out too, so the test fails on a readable
      // "handshake" instead of waiting for a value that never comes.
      key_seen.set_value("handshake");
      close_frame.set_value(false);
      return;
    }
    // The screen stays idle: no update is sent, yet the key must arrive.
    auto key = peer.read(8, 30s);
    key_seen.set_value(key ? *key : "nothing");
    // The script stays here until the test resets the queue below; the two sides meet in that
    // order.
    close_frame.set_value(peer.wait_closed(30s));
  };
  WsBridge bridge(options);
  ConsoleRun run;
  run.start(bridge.base_url(), "api/vms/my%20box/vnc", "s3cret");
  auto connected = run.wait_for<cv::ConsoleConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->name, "QEMU (box)");
  // The size is read right after the connected event, so the framebuffer must have its new size
  // before that event is reported.
  EXPECT_EQ(run.size(), (std::pair<std::size_t, std::size_t>{640, 480}));
  EXPECT_EQ(bridge.last_target(), "/api/vms/my%20box/vnc");
  EXPECT_EQ(bridge.last_authorization(), "Bearer s3cret");
  EXPECT_EQ(bridge.last_subprotocol(), "binary");

  // The script never acknowledges extended keys, so this goes out as the plain 8-byte KeyEvent:
  // type 4, down 1, two padding bytes, then keysym 0x61 as four big-endian bytes. The evdev code
  // 30 is not sent.
  run.queue->sender.push(cv::KeyInput{true, 0x61, 30});
  auto seen = key_seen.get_future();
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(seen.get(), Bytes("\x04\x01\0\0\0\0\0\x61", 8));

  // The view lets go: the thread ends with "closed" and says goodbye with a close frame.
  run.queue.reset();
  auto error = run.wait_for<cv::ConsoleError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "closed");
  EXPECT_FALSE(error->refused);
  auto goodbye = close_frame.get_future();
  ASSERT_EQ(goodbye.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(goodbye.get());
}

// The message is the "error" text of the JSON body. Both 409 cases expect `refused`, while the 404
// ends the session with the flag unset.
TEST(ConsoleThread, RefusalsEndTheSessionWithTheEnginesMessage) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string message;
    bool refused;
  } cases[] = {
      {"no console", 409, R"({"error":"This virtual machine has no console; turn on Console in its hardware."})",
       "This virtual machine has no console; turn on Console in its hardware.", true},
      {"still starting", 409, R"({"error":"It's still starting."})", "It's still starting.", true},
      {"unknown machine", 404, R"({"error":"There's no virtual machine with that id."})",
       "There's no virtual machine with that id.", false},
  };
  for (const auto& c : cases) {
    WsBridgeOptions options;
    options.refuse_status = c.status;
    options.refuse_body = c.body;
    WsBridge bridge(options);
    ConsoleRun run;
    run.start(bridge.base_url());
    auto error = run.wait_for<cv::ConsoleError>();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    EXPECT_EQ(error->refused, c.refused) << c.name;
    // The error is the only event: a refused upgrade must not report a connection first.
    EXPECT_EQ(run.events().size(), 1u) << c.name;
  }
}

TEST(ConsoleThread, TheServerGoingAwayEndsTheSessionAsClosed) {
  WsBridgeOptions options;
  options.script = [](WsPeer& peer) {
    peer.send(greeting_38(64, 48));
    // Reading all 72 bytes, the last 10 being the first update request, means the client has taken
    // in ServerInit before the drop.
    peer.read(12 + 1 + 1 + 48 + 10, 30s);
    peer.drop();
  };
  WsBridge bridge(options);
  ConsoleRun run;
  run.start(bridge.base_url());
  auto error = run.wait_for<cv::ConsoleError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "closed");
  // The error is the last event, so the connected event must already be collected and needs no
  // waiting time.
  EXPECT_TRUE(run.wait_for<cv::ConsoleConnected>(0ms));
}

// Writing to a connection the peer has dropped fails like any other write; the
// process gets no broken-pipe signal.
TEST(ConsoleThread, WritesToADroppedConnectionFailWithoutASignal) {
  std::promise<void> dropped;
  WsBridgeOptions options;
  options.script = [&dropped](WsPeer& peer) {
    peer.drop();
    dropped.set_value();
  };
  WsBridge bridge(options);
  auto ws = cv::engine_ws_connect(cv::EngineClient(bridge.base_url(), "t"), cv::console_ws_url(bridge.base_url()) + "x",
                                  std::string_view("binary"));
  ASSERT_TRUE(ws.ok()) << ws.error().message;
  // Writing starts only once the peer has dropped, so no write can succeed because the peer was
  // still there.
  dropped.get_future().wait();
  const std::vector<std::uint8_t> bytes(64 * 1024, 7);
  bool failed = false;
  // The first writes may still succeed, as the kernel can buffer them before it learns of the
  // drop. Up to 200 writes of 64 KiB, 12.5 MiB in all, with 5 ms between them, give the failure
  // time to show.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !ws.value().write_binary(bytes).ok();
    if (!failed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(failed);
}

TEST(ConsoleThread, StoppingAtQuitEndsAndJoinsThreadsStuckInTheUpgrade) {
  WsBridgeOptions options;
  options.silent = true;
  WsBridge bridge(options);
  ConsoleRun a, b;
  a.start(bridge.base_url());
  b.start(bridge.base_url());
  // Stopping before both connections exist would not test threads that are waiting in the upgrade.
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (bridge.connections() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return bridge.connections() == 2;
  }());
  // The stop runs on its own thread so that the wait for it can have a deadline.
  // JoinConsoleThreads calls the same function again after the last test, so it must stand being
  // called twice.
  auto stopped = std::async(std::launch::async, [] { cv::stop_console_threads(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  // Both threads have ended, each with its last event.
  EXPECT_TRUE(a.wait_for<cv::ConsoleError>(0ms));
  // Both runs still hold their queues, so it was the stop that ended the threads. Having joined
  // them, it leaves their events ready without a wait.
  EXPECT_TRUE(b.wait_for<cv::ConsoleError>(0ms));
}

}  // namespace
}  // namespace cvtest
