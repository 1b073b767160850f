#pragma once
// The RFB client of one console connection: the buffered reader, the handshake
// (3.3, 3.7, 3.8, security type None), the client setup and the message loop
// that keeps the shared framebuffer current. It speaks through an RfbTransport
// (the console WebSocket in use; a script in tests and the fuzzer) and knows
// nothing of threads or widgets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result.hpp"
#include "vnc/console_event.hpp"
#include "vnc/input_queue.hpp"
#include "vnc/shared_framebuffer.hpp"

namespace cv {

template <typename T>
using RfbResult = Result<T, std::string>;

// Where the session's bytes come from and go to.
class RfbTransport {
 public:
  virtual ~RfbTransport() = default;

  enum class ReadEnd { Binary, Nothing, Closed, Failed };
  struct Read {
    ReadEnd end = ReadEnd::Nothing;
    std::span<const std::uint8_t> data;  // Binary: the payload, valid until the next read
    std::string error;                   // Failed: the description
  };
  // Waits at most the receive time-out for one message. Other messages than
  // binary ones, and nothing arriving, read as Nothing.
  virtual Read read() = 0;
  // Sends one binary message whole, flushed; the error text on failure.
  virtual RfbResult<Unit> write(std::span<const std::uint8_t> message) = 0;
  // A close frame with an empty payload; failures are ignored.
  virtual void close() = 0;
};

// Sizes the server may announce before the session refuses them.
struct RfbLimits {
  std::size_t max_screen_side = 16384;
  std::uint64_t max_screen_bytes = std::uint64_t{1} << 30;
  std::size_t max_cursor_side = 512;  // a larger cursor is read through and skipped
};

struct SessionStats {
  std::chrono::steady_clock::time_point since;
  std::uint64_t bytes = 0;  // binary payload received since `since`
  std::uint32_t updates = 0;
  std::uint32_t rectangles = 0;
  std::uint32_t raw = 0;
  std::uint32_t copyrect = 0;
};

// Owned by the console thread alone.
struct RfbSession {
  RfbSession(RfbTransport& transport, std::shared_ptr<SharedFramebuffer> framebuffer, InputReceiver input_rx,
             ConsoleEventSink events_tx);

  RfbTransport& transport;
  std::vector<std::uint8_t> read_buffer;
  std::size_t read_pos = 0;
  // What the last message holds beyond read_buffer (it follows the buffer's
  // unread bytes). Raw rows are decoded from it in place when they can be.
  std::span<const std::uint8_t> pending;
  std::size_t width = 0;
  std::size_t height = 0;
  bool extended_keys = false;
  bool resized = false;
  std::optional<SessionStats> stats;
  std::shared_ptr<SharedFramebuffer> framebuffer;
  InputReceiver input_rx;
  ConsoleEventSink events_tx;
  RfbLimits limits;
  // Where the statistics line goes (standard error unless a test says otherwise).
  std::function<void(const std::string&)> diagnostics;
};

// Returns once at least n unread bytes are buffered; between reads, writes the
// queued input as one message.
RfbResult<Unit> rfb_fill(RfbSession& s, std::size_t n);
RfbResult<std::uint8_t> rfb_read_u8(RfbSession& s);
RfbResult<std::uint16_t> rfb_read_u16(RfbSession& s);
RfbResult<std::uint32_t> rfb_read_u32(RfbSession& s);
// The next n unread bytes, valid until the next read.
RfbResult<std::span<const std::uint8_t>> rfb_read_bytes(RfbSession& s, std::size_t n);
// Reads and drops n bytes a piece at a time, so that no large buffer is needed.
RfbResult<Unit> rfb_skip(RfbSession& s, std::size_t n);
// An RFB string (U32 length, bytes) as UTF-8 with replacement; at most 1 MiB.
RfbResult<std::string> rfb_read_text(RfbSession& s);

// A new opaque black screen of that size; fails (and changes nothing) when the
// size is beyond the limits or its memory cannot be had.
RfbResult<Unit> resize_framebuffer(RfbSession& s, std::size_t width, std::size_t height);
RfbResult<Unit> request_framebuffer_update(RfbSession& s, bool incremental);

// Version, security, ClientInit, ServerInit, the 48-byte setup message,
// Connected and the first full update request.
RfbResult<Unit> rfb_handshake(RfbSession& s);
// One server message, whole.
RfbResult<Unit> rfb_read_message(RfbSession& s);
// Server messages until something fails; returns the failure's text.
std::string rfb_message_loop(RfbSession& s);
// Handshake and loop, then the close frame; returns why the session ended.
std::string run_rfb_session(RfbSession& s);

// The reply to a server's version text: "RFB 003.008\n", "RFB 003.007\n" or
// "RFB 003.003\n"; none when the text is not from an RFB server.
std::optional<std::string> rfb_client_version(std::string_view server_version);

// The SetPixelFormat and SetEncodings messages sent together after ServerInit.
std::vector<std::uint8_t> rfb_client_setup_message();

// The statistics line written at most once a second, without its line feed.
std::string session_stats_line(const SessionStats& stats, std::size_t width, std::size_t height,
                               bool extended_keys);

}  // namespace cv
