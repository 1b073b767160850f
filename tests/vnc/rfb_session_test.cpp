// The RFB session against a scripted server: the bytes the client sends, the
// framebuffer it keeps and the events it reports.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "rfb_script.hpp"

namespace cvtest {
namespace {

using cv::ConsoleBell;
using cv::ConsoleConnected;
using cv::ConsoleCursor;
using cv::ConsoleFrameReady;

// The SetPixelFormat (32-bit little-endian true colour) and SetEncodings
// (CopyRect, Raw, DesktopSize, ExtendedDesktopSize, Cursor, QEMU keys) pair.
const Bytes kSetupMessage = Bytes("\x00\x00\x00\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 20) +
                            Bytes("\x02\x00\x00\x06", 4) + u32(1) + u32(0) + u32(0xffffff21) + u32(0xfffffecc) +
                            u32(0xffffff11) + u32(0xfffffefe);

TEST(RfbVersion, RepliesWithTheVersionTheServerCanSpeak) {
  struct Case {
    const char* name;
    Bytes server;
    std::optional<std::string> reply;
  } cases[] = {
      {"a later minor", "RFB 003.889\n", "RFB 003.008\n"},
      {"a later major", "RFB 004.001\n", "RFB 003.008\n"},
      {"3.8", "RFB 003.008\n", "RFB 003.008\n"},
      {"3.7", "RFB 003.007\n", "RFB 003.007\n"},
      {"an older minor", "RFB 003.005\n", "RFB 003.003\n"},
      {"a letter in the minor", "RFB 003.00a\n", "RFB 003.003\n"},
      {"a plus sign before the minor", "RFB 003.+07\n", "RFB 003.007\n"},
      {"a character cut by the minor's end", "RFB 003.00\xc3\xa9", "RFB 003.003\n"},
      {"an unreadable major with minor 7", "RFB 0x3.007\n", "RFB 003.007\n"},
      {"not RFB", "HTTP/1.1 200", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::rfb_client_version(c.server), c.reply) << c.name;
}

TEST(RfbHandshake, SendsTheSetupOfEachVersionAndStartsWithAFullRequest) {
  struct Case {
    const char* name;
    Bytes server;
    std::vector<Bytes> client;
  } cases[] = {
      {"3.8 with a security result", greeting_38(800, 600, "box"),
       {"RFB 003.008\n", u8(1), u8(1), kSetupMessage, update_request(false, 800, 600)}},
      {"3.8 offering a password first", Bytes("RFB 003.008\n") + u8(2) + u8(2) + u8(1) + u32(0) + server_init(800, 600, "box"),
       {"RFB 003.008\n", u8(1), u8(1), kSetupMessage, update_request(false, 800, 600)}},
      // A 3.7 server sends no security result: ServerInit follows the choice.
      {"3.7", Bytes("RFB 003.007\n") + u8(1) + u8(1) + server_init(800, 600, "box"),
       {"RFB 003.007\n", u8(1), u8(1), kSetupMessage, update_request(false, 800, 600)}},
      {"3.3", Bytes("RFB 003.003\n") + u32(1) + server_init(800, 600, "box"),
       {"RFB 003.003\n", u8(1), kSetupMessage, update_request(false, 800, 600)}},
  };
  for (const auto& c : cases) {
    ScriptedSession s;
    // The server's bytes arrive in pieces of any size.
    for (std::size_t at = 0; at < c.server.size(); at += 5) s.transport.send(c.server.substr(at, 5));
    EXPECT_EQ(s.run(), "closed") << c.name;
    EXPECT_EQ(s.transport.written, c.client) << c.name;
    ASSERT_EQ(s.events_of<ConsoleConnected>().size(), 1u) << c.name;
    EXPECT_EQ(s.events_of<ConsoleConnected>()[0].name, "box") << c.name;
    EXPECT_TRUE(s.transport.close_sent) << c.name;
    // An opaque black screen of the announced size.
    ASSERT_EQ(s.framebuffer->width, 800u);
    ASSERT_EQ(s.framebuffer->height, 600u);
    EXPECT_EQ(s.pixel(0, 0), Bytes("\0\0\0\xff", 4));
    EXPECT_EQ(s.pixel(799, 599), Bytes("\0\0\0\xff", 4));
  }
}

TEST(RfbHandshake, EndsWithTheServersReasonOrOurOwn) {
  struct Case {
    const char* name;
    Bytes server;
    std::string message;
  } cases[] = {
      {"not RFB", "SSH-2.0-Open", "not a VNC server"},
      {"3.8 password only", Bytes("RFB 003.008\n") + u8(1) + u8(2), "the VNC server asks for a password"},
      {"3.8 no types", Bytes("RFB 003.008\n") + u8(0) + rfb_string("too many clients"), "too many clients"},
      {"3.8 refused after the choice", Bytes("RFB 003.008\n") + u8(1) + u8(1) + u32(1) + rfb_string("go away"), "go away"},
      {"3.3 type 0", Bytes("RFB 003.003\n") + u32(0) + rfb_string("no sessions left"), "no sessions left"},
      {"3.3 password", Bytes("RFB 003.003\n") + u32(2), "the VNC server asks for a password"},
      {"a name longer than 1 MiB", Bytes("RFB 003.008\n") + u8(1) + u8(1) + u32(0) + u16(8) + u16(8) + Bytes(16, '\0') +
                                       u32(1024 * 1024 + 1),
       "text too long"},
      {"a screen wider than 16384", greeting_38(16385, 2), "the VNC screen is too large (16385x2)"},
      {"cut off in the middle", Bytes("RFB 003.008\n") + u8(1), "closed"},
  };
  for (const auto& c : cases) {
    ScriptedSession s;
    s.transport.send(c.server);
    EXPECT_EQ(s.run(), c.message) << c.name;
    EXPECT_TRUE(s.events_of<ConsoleConnected>().empty()) << c.name;
  }
}

// A 3.8 session of a w x h screen followed by `after`, with the handshake's
// writes dropped so the test sees only what follows.
struct Streamed {
  Streamed(unsigned w, unsigned h, std::vector<Bytes> after) {
    s.transport.send(greeting_38(w, h));
    for (auto& m : after) s.transport.send(std::move(m));
    why = s.run();
    s.transport.written.erase(s.transport.written.begin(), s.transport.written.begin() + 5);
  }
  ScriptedSession s;
  std::string why;
};

TEST(RfbUpdates, RawRectanglesPaintOnlyInsideTheScreen) {
  const Bytes red("\0\0\xff\xff", 4), green("\0\xff\0\xff", 4), black("\0\0\0\xff", 4);
  const Bytes message = update(3) +
                        // 4 x 2 from (6, 1): two columns hang over the right edge.
                        rect(6, 1, 4, 2, 0) + raw_pixels(4, 2, 0, 0, 255) +
                        // 2 x 3 from (0, 2): one row hangs over the bottom.
                        rect(0, 2, 2, 3, 0) + raw_pixels(2, 3, 0, 255, 0) +
                        // Wholly outside: read and dropped.
                        rect(20, 20, 2, 2, 0) + raw_pixels(2, 2, 255, 0, 0) +
                        u8(2);  // a bell after it shows the bytes were all consumed
  // Whole, and cut into pieces that split rows between messages.
  for (std::size_t piece : {message.size(), std::size_t{7}}) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < message.size(); at += piece) pieces.push_back(message.substr(at, piece));
    Streamed t(8, 4, pieces);
    EXPECT_EQ(t.why, "closed") << piece;
    EXPECT_EQ(t.s.pixel(6, 1), red) << piece;
    EXPECT_EQ(t.s.pixel(7, 2), red) << piece;
    EXPECT_EQ(t.s.pixel(5, 1), black) << piece;
    EXPECT_EQ(t.s.pixel(7, 3), black) << piece;
    EXPECT_EQ(t.s.pixel(0, 2), green) << piece;
    EXPECT_EQ(t.s.pixel(1, 3), green) << piece;
    EXPECT_EQ(t.s.pixel(2, 3), black) << piece;
    EXPECT_EQ(t.s.events_of<ConsoleBell>().size(), 1u) << piece;
    EXPECT_EQ(t.s.events_of<ConsoleFrameReady>().size(), 1u) << piece;
    EXPECT_EQ(t.s.transport.written, (std::vector<Bytes>{update_request(true, 8, 4)})) << piece;
  }
}

TEST(RfbUpdates, CopyRectMovesOverlappingBlocksAndSkipsOnesThatLeaveTheScreen) {
  // Rows 0..3 of a 4 x 6 screen get four colours; then the block of rows 0..3
  // moves down by two (overlapping itself) and two copies that leave the screen
  // change nothing.
  Bytes paint = update(4);
  for (unsigned row = 0; row < 4; ++row)
    paint += rect(0, row, 4, 1, 0) + raw_pixels(4, 1, static_cast<std::uint8_t>(10 * (row + 1)), 0, 0);
  Bytes copies = update(3) + rect(0, 2, 4, 4, 1) + u16(0) + u16(0) +  // down by two
                 rect(2, 0, 4, 1, 1) + u16(0) + u16(5) +              // destination leaves on the right
                 rect(0, 0, 1, 2, 1) + u16(0) + u16(5);               // source leaves at the bottom
  Streamed t(4, 6, {paint, copies});
  auto blue = [](int v) { return Bytes{static_cast<char>(v), 0, 0, '\xff'}; };
  EXPECT_EQ(t.s.pixel(0, 0), blue(10));
  EXPECT_EQ(t.s.pixel(3, 1), blue(20));
  EXPECT_EQ(t.s.pixel(0, 2), blue(10));
  EXPECT_EQ(t.s.pixel(1, 3), blue(20));
  EXPECT_EQ(t.s.pixel(2, 4), blue(30));
  EXPECT_EQ(t.s.pixel(3, 5), blue(40));
}

TEST(RfbUpdates, ScreenSizeChangesAskForTheWholeScreen) {
  struct Case {
    const char* name;
    Bytes message;
    std::size_t width, height;
    Bytes next_request;
  } cases[] = {
      {"DesktopSize, same size", update(1) + rect(0, 0, 8, 4, -223), 8, 4, update_request(true, 8, 4)},
      {"DesktopSize, new size", update(1) + rect(0, 0, 10, 6, -223), 10, 6, update_request(false, 10, 6)},
      {"ExtendedDesktopSize, accepted", update(1) + rect(0, 0, 12, 3, -308) + u8(1) + Bytes(3 + 16, '\0'), 12, 3,
       update_request(false, 12, 3)},
      {"ExtendedDesktopSize, status 1", update(1) + rect(1, 1, 12, 3, -308) + u8(2) + Bytes(3 + 32, '\0'), 8, 4,
       update_request(true, 8, 4)},
      {"a zero-rectangle update", update(0), 8, 4, update_request(true, 8, 4)},
  };
  for (const auto& c : cases) {
    // The screen is painted first, so a resize shows as black again.
    Streamed t(8, 4, {update(1) + rect(0, 0, 8, 4, 0) + raw_pixels(8, 4, 9, 9, 9), c.message});
    EXPECT_EQ(t.why, "closed") << c.name;
    ASSERT_EQ(t.s.framebuffer->width, c.width) << c.name;
    ASSERT_EQ(t.s.framebuffer->height, c.height) << c.name;
    ASSERT_EQ(t.s.transport.written.size(), 2u) << c.name;
    EXPECT_EQ(t.s.transport.written[1], c.next_request) << c.name;
    const bool resized = c.width != 8 || c.height != 4;
    EXPECT_EQ(t.s.pixel(0, 0), resized ? Bytes("\0\0\0\xff", 4) : Bytes("\x09\x09\x09\xff", 4)) << c.name;
  }
}

TEST(RfbUpdates, UpdatesThatArriveBeforeTheFrameIsTakenGiveOneFrameReady) {
  ScriptedSession s;
  s.transport.send(greeting_38(4, 4));
  s.transport.send(update(0));
  s.transport.send(update(0));
  s.transport.when_dry = [&s](ScriptedTransport& t) {
    // The main thread takes the frame; the next update announces itself again.
    s.framebuffer->frame_pending.store(false);
    t.send(update(0));
  };
  s.run();
  EXPECT_EQ(s.events_of<ConsoleFrameReady>().size(), 2u);
}

TEST(RfbUpdates, AnUpdateMarksTheRowsItChangedForTheFrame) {
  struct Case {
    const char* name;
    Bytes message;
    std::size_t top, bottom;  // the rows marked, [top, bottom)
  } cases[] = {
      {"raw rows", update(1) + rect(2, 5, 3, 4, 0) + raw_pixels(3, 4, 1, 2, 3), 5, 9},
      {"raw rows hanging over the bottom", update(1) + rect(0, 38, 2, 5, 0) + raw_pixels(2, 5, 1, 2, 3), 38, 40},
      {"copyrect: its destination", update(1) + rect(0, 20, 8, 3, 1) + u16(0) + u16(0), 20, 23},
      {"two rectangles: both and the rows between",
       update(2) + rect(0, 3, 1, 1, 0) + raw_pixels(1, 1, 1, 1, 1) + rect(0, 30, 1, 2, 0) + raw_pixels(1, 2, 1, 1, 1), 3,
       32},
      {"a new size: the whole screen", update(1) + rect(0, 0, 8, 50, -223), 0, 50},
      {"nothing drawn", update(0), 0, 0},
  };
  for (const auto& c : cases) {
    ScriptedSession s;
    s.transport.send(greeting_38(8, 40));
    s.transport.when_dry = [&s, &c](ScriptedTransport& t) {
      // The main thread has taken the first frame when this update comes.
      std::lock_guard lock(s.framebuffer->mutex);
      EXPECT_EQ(s.framebuffer->dirty_top, 0u) << c.name;
      EXPECT_EQ(s.framebuffer->dirty_bottom, 40u) << c.name << ": the first screen is wholly new";
      s.framebuffer->dirty_top = s.framebuffer->dirty_bottom = 0;
      t.send(c.message);
    };
    s.run();
    std::lock_guard lock(s.framebuffer->mutex);
    EXPECT_EQ(s.framebuffer->dirty_bottom > s.framebuffer->dirty_top ? s.framebuffer->dirty_top : 0, c.top) << c.name;
    EXPECT_EQ(s.framebuffer->dirty_bottom > s.framebuffer->dirty_top ? s.framebuffer->dirty_bottom : 0, c.bottom)
        << c.name;
  }
}

TEST(RfbUpdates, CursorShapesFollowTheirMask) {
  // 9 x 2: each mask row takes two bytes; only the first and last pixels of
  // row 0 and the second pixel of row 1 are shown.
  Bytes pixels;
  for (int i = 0; i < 18; ++i) pixels += Bytes{static_cast<char>(i), static_cast<char>(100 + i), static_cast<char>(200 + i), 0};
  const Bytes mask = Bytes("\x80\x80", 2) + Bytes("\x40\x00", 2);
  Streamed t(16, 16,
             {update(3) + rect(3, 1, 9, 2, -239) + pixels + mask + rect(0, 0, 0, 0, -239) +
                  // A cursor beyond 512 pixels is read through without an event.
                  rect(0, 0, 600, 1, -239) + Bytes(600 * 4 + 75, '\x01'),
              u8(2)});
  EXPECT_EQ(t.why, "closed");
  auto cursors = t.s.events_of<ConsoleCursor>();
  ASSERT_EQ(cursors.size(), 2u);
  const ConsoleCursor& c = cursors[0];
  EXPECT_EQ(c.width, 9);
  EXPECT_EQ(c.height, 2);
  EXPECT_EQ(c.hot_x, 3);
  EXPECT_EQ(c.hot_y, 1);
  ASSERT_EQ(c.rgba.size(), 9u * 2 * 4);
  auto at = [&](int i) { return Bytes(reinterpret_cast<const char*>(c.rgba.data()) + i * 4, 4); };
  EXPECT_EQ(at(0), Bytes("\xc8\x64\x00\xff", 4));  // red, green, blue from bytes 2, 1, 0
  EXPECT_EQ(at(1).substr(3), Bytes(1, '\0'));
  EXPECT_EQ(at(8).substr(3), Bytes(1, '\xff'));
  EXPECT_EQ(at(9).substr(3), Bytes(1, '\0'));
  EXPECT_EQ(at(10).substr(3), Bytes(1, '\xff'));
  EXPECT_TRUE(cursors[1].rgba.empty());
  EXPECT_EQ(cursors[1].width, 0);
  EXPECT_EQ(t.s.events_of<ConsoleBell>().size(), 1u);
}

TEST(RfbMessages, OtherServerMessagesAndTheirLimits) {
  struct Case {
    const char* name;
    Bytes message;
    std::string why;
    std::size_t bells;
  } cases[] = {
      {"colour map entries are skipped", u8(1) + u8(0) + u16(0) + u16(3) + Bytes(18, '\x05') + u8(2), "closed", 1},
      {"1 MiB of clipboard text is read and dropped", u8(3) + Bytes(3, '\0') + rfb_string(Bytes(1024 * 1024, 'a')) + u8(2),
       "closed", 1},
      {"2 MiB of clipboard text", u8(3) + Bytes(3, '\0') + rfb_string(Bytes(2 * 1024 * 1024, 'a')), "text too long", 0},
      {"an unknown message", u8(7), "unexpected VNC message 7", 0},
      {"an unknown encoding", update(1) + rect(0, 0, 1, 1, 16), "unexpected VNC encoding 16", 0},
      {"a negative unknown encoding", update(1) + rect(0, 0, 1, 1, -32), "unexpected VNC encoding -32", 0},
      {"a resize beyond 16384 pixels", update(1) + rect(0, 0, 16385, 8, -223), "the VNC screen is too large (16385x8)",
       0},
  };
  for (const auto& c : cases) {
    Streamed t(4, 4, {c.message});
    EXPECT_EQ(t.why, c.why) << c.name;
    EXPECT_EQ(t.s.events_of<ConsoleBell>().size(), c.bells) << c.name;
  }
}

// Memory for a screen the server announces may not be there: the session ends,
// the program does not. Run in a child process whose address space is capped. A
// sanitizer's allocator ends the program at a failed allocation instead of throwing
// std::bad_alloc (and reserves more address space than the cap leaves), so only the
// plain build can show this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[noreturn]] void run_with_little_memory() {
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
  const rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  ScriptedSession s;
  s.transport.send(greeting_38(16384, 16384));
  std::_Exit(s.run() == "there isn't enough memory for a 16384x16384 screen" ? 0 : 1);
}

TEST(RfbLimitsDeathTest, AScreenThatCannotBeAllocatedEndsTheSession) {
  EXPECT_EXIT(run_with_little_memory(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(RfbInput, QueuedInputGoesOutAsOneMessageInTheFormTheServerAcknowledged) {
  ScriptedSession s;
  s.transport.send(greeting_38(1024, 768));
  int step = 0;
  std::function<void(ScriptedTransport&)> next = [&](ScriptedTransport& t) {
    ++step;
    if (step == 1) {
      // Before the acknowledgement: a plain KeyEvent, also for a key QEMU could name.
      s.queue.sender.push(cv::KeyInput{true, 0x61, 30});
      s.queue.sender.push(cv::PointerInput{1, 1023, 767});
    } else if (step == 2) {
      t.send(update(1) + rect(0, 0, 1024, 768, -258));
    } else if (step == 3) {
      s.queue.sender.push(cv::KeyInput{true, 0x61, 30});
      s.queue.sender.push(cv::KeyInput{false, 0x61, 30});
      s.queue.sender.push(cv::KeyInput{true, 0xff0d, 200});  // no QEMU number: a KeyEvent
      s.queue.sender.push(cv::KeyInput{true, 0, 200});       // no number, no keysym: dropped
    } else {
      return;
    }
    t.when_dry = next;
  };
  s.transport.when_dry = next;
  EXPECT_EQ(s.run(), "closed");
  const std::vector<Bytes>& w = s.transport.written;
  ASSERT_GE(w.size(), 8u);
  EXPECT_EQ(w[5], Bytes("\x04\x01\x00\x00\x00\x00\x00\x61", 8) + Bytes("\x05\x01\x03\xff\x02\xff", 6));
  EXPECT_EQ(w[6], update_request(true, 1024, 768));
  EXPECT_EQ(w[7], Bytes("\xff\x00\x00\x01\x00\x00\x00\x61\x00\x00\x00\x1e", 12) +
                      Bytes("\xff\x00\x00\x00\x00\x00\x00\x61\x00\x00\x00\x1e", 12) +
                      Bytes("\x04\x01\x00\x00\x00\x00\xff\x0d", 8));
  EXPECT_TRUE(s.session.extended_keys);
}

TEST(RfbInput, AClosedQueueEndsTheSessionWithoutSendingWhatItHeld) {
  ScriptedSession s;
  s.transport.send(greeting_38(64, 48));
  s.transport.when_dry = [&s](ScriptedTransport&) {
    s.queue.sender.push(cv::KeyInput{true, 0x61, 30});
    s.queue.stopper.stop();
  };
  EXPECT_EQ(s.run(), "closed");
  EXPECT_EQ(s.transport.written.size(), 5u);  // the handshake's, and nothing after
}

TEST(RfbStats, TheLineComesAtTheEndOfAnUpdateAtMostOnceASecond) {
  ScriptedSession s;
  s.session.stats = cv::SessionStats{std::chrono::steady_clock::now() - std::chrono::seconds(2)};
  s.transport.send(greeting_38(32, 16));
  s.transport.send(update(2) + rect(0, 0, 2, 1, 0) + raw_pixels(2, 1, 1, 2, 3) + rect(0, 0, 0, 0, -258));
  s.transport.send(update(1) + rect(0, 0, 1, 1, 1) + u16(0) + u16(0));  // within the second: no line
  s.run();
  // 2 updates would be counted by a second line; one line covers the first update.
  EXPECT_EQ(s.diagnostics,
            "vnc: 1 updates, 2 rectangles (1 raw, 0 copyrect), 0 KiB/s, 32x16, extended keys true\n");
  EXPECT_EQ(s.session.stats->updates, 1u);
  EXPECT_EQ(s.session.stats->copyrect, 1u);
}

}  // namespace
}  // namespace cvtest
