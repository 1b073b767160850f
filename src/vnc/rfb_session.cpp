/*
 * Speaks the client side of RFB (VNC) over a message transport: a handshake, then one server
 * message after another until a step fails, and the failure text is the session's result. Decoded
 * pixels go into the framebuffer shared under its mutex, notices go to the event sink. Reads get
 * their bytes through rfb_fill(), which also sends queued input after each transport read, so keys
 * and pointer moves go out while the session waits for data. Each finished update requests the
 * next, which keeps the screen streaming.
 */
#include "vnc/rfb_session.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/client/utf8.hpp"
#include "vnc/rfb_wire.hpp"

namespace cv {

// Propagates a failure of an RfbResult expression; the second form also keeps its value.
#define RFB_TRY(expr)                                           \
  do {                                                          \
    auto rfb_try_ = (expr);                                     \
    if (!rfb_try_) return make_error(std::move(rfb_try_).error()); \
  } while (0)
// Expands to several statements that declare names in the caller's scope, so it can't be the body
// of an unbraced if or loop, and a switch case that uses it needs its own braces.
#define RFB_TRY_ASSIGN(var, expr)                               \
  auto var##_result = (expr);                                   \
  if (!var##_result) return make_error(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

namespace {

constexpr std::size_t kTextLimit = 1024 * 1024;
constexpr std::size_t kCompactAfter = 1024 * 1024;
// Skipping in pieces lets rfb_fill() reuse the buffer between them, so a long skip does not grow
// it to the full length.
constexpr std::size_t kSkipChunk = 64 * 1024;

constexpr std::int32_t kRaw = 0;
constexpr std::int32_t kCopyRect = 1;
constexpr std::int32_t kDesktopSize = -223;
constexpr std::int32_t kExtendedDesktopSize = -308;
constexpr std::int32_t kCursor = -239;
constexpr std::int32_t kQemuExtendedKeyEvent = -258;

void send_event(RfbSession& s, ConsoleEvent event) {
  if (s.events_tx) s.events_tx(std::move(event));
}

RfbResult<Unit> send(RfbSession& s, std::span<const std::uint8_t> message) {
  return s.transport.write(message);
}

// Bytes buffered but not consumed. Those in `pending` follow them in the stream and are not
// counted.
std::size_t unread(const RfbSession& s) { return s.read_buffer.size() - s.read_pos; }

// Copies n pixels and makes each opaque: the hot loop of a streaming screen.
void copy_opaque(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // On a little-endian machine the top byte of the word is the fourth in memory, so the OR sets
    // alpha and leaves the three colour bytes alone.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 4 <= n; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(v, alpha));
    }
#endif
    // Takes the up to three pixels the SSE2 loop leaves, or all of them without SSE2. Going
    // through memcpy allows any alignment.
    for (; i < n; ++i) {
      std::uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      v |= 0xff000000u;
      std::memcpy(dst + i * 4, &v, 4);
    }
  } else {
    std::memcpy(dst, src, n * 4);
    for (std::size_t i = 0; i < n; ++i) dst[i * 4 + 3] = 255;
  }
}

// An unsigned decimal field of the version text (a leading "+" allowed); none
// when it is not there, holds another character, or cuts a character in two.
std::optional<unsigned long> version_field(std::string_view text, std::size_t pos, std::size_t len) {
  if (pos + len > text.size()) return std::nullopt;
  auto boundary = [&](std::size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; a position on one lies inside a character.
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  if (!boundary(pos) || !boundary(pos + len)) return std::nullopt;
  std::string_view field = text.substr(pos, len);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    // The fields asked for here are three characters long, so the value stays below 1000 and can't
    // overflow.
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value;
}

// The next n bytes of the stream: straight from the last message when the
// buffer holds nothing before them, so a streaming screen is copied only once.
RfbResult<const std::uint8_t*> take_bytes(RfbSession& s, std::size_t n) {
  // A run split over two messages goes through the buffer instead. Either way the pointer must be
  // used before the next read from the session, which may shift the buffer or replace the message.
  if (unread(s) == 0 && s.pending.size() >= n) {
    const std::uint8_t* at = s.pending.data();
    s.pending = s.pending.subspan(n);
    return at;
  }
  RFB_TRY(rfb_fill(s, n));
  const std::uint8_t* at = s.read_buffer.data() + s.read_pos;
  s.read_pos += n;
  return at;
}

RfbResult<Unit> read_raw(RfbSession& s, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  const std::size_t row_bytes = w * 4;
  SharedFramebuffer& fb = *s.framebuffer;
  for (std::size_t row = 0; row < h; ++row) {
    RFB_TRY_ASSIGN(src, take_bytes(s, row_bytes));
    // Locked row by row and only once the row's bytes are here, so a thread wanting the
    // framebuffer never waits for the network.
    std::lock_guard lock(fb.mutex);
    // Pixels outside the screen are read but not stored, which keeps the stream in step. On a
    // screen 100 wide, a rectangle at x 90 with width 20 stores 10 pixels of each row.
    if (x < fb.width && y + row < fb.height) {
      const std::size_t n = std::min(fb.width - x, w);
      copy_opaque(fb.pixels.data() + ((y + row) * fb.width + x) * 4, src, n);
      fb.mark_dirty(y + row, y + row + 1);
    }
  }
  return Unit{};
}

void copy_rect(SharedFramebuffer& fb, std::size_t sx, std::size_t sy, std::size_t x, std::size_t y,
               std::size_t w, std::size_t h) {
  if (w == 0 || h == 0) return;  // also spares memmove the pixels of an empty screen
  std::lock_guard lock(fb.mutex);
  // A copy that reaches outside the screen at either end is dropped whole, not clipped.
  if (sx + w > fb.width || x + w > fb.width || sy + h > fb.height || y + h > fb.height) return;
  auto move_row = [&](std::size_t r) {
    std::memmove(fb.pixels.data() + ((y + r) * fb.width + x) * 4, fb.pixels.data() + ((sy + r) * fb.width + sx) * 4,
                 w * 4);
  };
  // Moving down, the bottom row goes first: with a shift of one row, starting at the top would
  // overwrite row 1 before it was read. Overlap within a row is left to memmove.
  if (y > sy) {
    for (std::size_t r = h; r-- > 0;) move_row(r);
  } else {
    for (std::size_t r = 0; r < h; ++r) move_row(r);
  }
  fb.mark_dirty(y, y + h);
}

RfbResult<Unit> read_cursor(RfbSession& s, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
  const std::size_t pixel_bytes = std::size_t{w} * h * 4;
  // The mask has one bit per pixel, each row padded to whole bytes: a cursor 17 wide takes 3 bytes
  // per row.
  const std::size_t row_mask = (std::size_t{w} + 7) / 8;
  const std::size_t mask_bytes = row_mask * h;
  // The bytes of an oversized cursor still have to be consumed, or the next rectangle would be
  // read from the middle of them. No event goes out for it.
  if (w > s.limits.max_cursor_side || h > s.limits.max_cursor_side) return rfb_skip(s, pixel_bytes + mask_bytes);
  // Pixels and mask are fetched in one go, because a second fill could move the buffer under the
  // first pointer.
  RFB_TRY(rfb_fill(s, pixel_bytes + mask_bytes));
  const std::uint8_t* pixels = s.read_buffer.data() + s.read_pos;
  const std::uint8_t* mask = pixels + pixel_bytes;
  s.read_pos += pixel_bytes + mask_bytes;
  ConsoleCursor cursor;
  cursor.rgba.resize(pixel_bytes);
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      const std::uint8_t* p = pixels + (j * w + i) * 4;
      std::uint8_t* q = cursor.rgba.data() + (j * w + i) * 4;
      // The pixels arrive as blue, green, red; the event wants red first.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      // The leftmost pixel is the highest bit: for i = 10 this reads byte 1 of the row, shifted
      // right by 5.
      q[3] = (mask[j * row_mask + i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
    }
  }
  cursor.width = w;
  cursor.height = h;
  // For a cursor rectangle, x and y hold the hot spot, not a screen position.
  cursor.hot_x = x;
  cursor.hot_y = y;
  send_event(s, std::move(cursor));
  return Unit{};
}

RfbResult<Unit> resize_if_new(RfbSession& s, std::size_t w, std::size_t h) {
  // An announcement of the current size keeps the picture and does not force a full update.
  if (w == s.width && h == s.height) return Unit{};
  RFB_TRY(resize_framebuffer(s, w, h));
  s.resized = true;
  return Unit{};
}

RfbResult<Unit> read_rectangle(RfbSession& s) {
  RFB_TRY_ASSIGN(x, rfb_read_u16(s));
  RFB_TRY_ASSIGN(y, rfb_read_u16(s));
  RFB_TRY_ASSIGN(w, rfb_read_u16(s));
  RFB_TRY_ASSIGN(h, rfb_read_u16(s));
  RFB_TRY_ASSIGN(raw_encoding, rfb_read_u32(s));
  // Pseudo-encodings are negative numbers: 0xffffff21 on the wire becomes -223, the desktop size.
  const auto encoding = static_cast<std::int32_t>(raw_encoding);
  if (s.stats) {
    ++s.stats->rectangles;
    if (encoding == kRaw) ++s.stats->raw;
    if (encoding == kCopyRect) ++s.stats->copyrect;
  }
  switch (encoding) {
    case kRaw:
      return read_raw(s, x, y, w, h);
    case kCopyRect: {
      RFB_TRY_ASSIGN(sx, rfb_read_u16(s));
      RFB_TRY_ASSIGN(sy, rfb_read_u16(s));
      copy_rect(*s.framebuffer, sx, sy, x, y, w, h);
      return Unit{};
    }
    case kDesktopSize:
      return resize_if_new(s, w, h);
    case kExtendedDesktopSize: {
      RFB_TRY_ASSIGN(screens, rfb_read_u8(s));
      // Three bytes of padding and 16 for each listed screen: with two screens, 35 bytes are
      // stepped over.
      RFB_TRY(rfb_skip(s, 3 + 16 * std::size_t{screens}));
      if (y != 0) return Unit{};  // the status: the server refused a change
      return resize_if_new(s, w, h);
    }
    case kCursor:
      return read_cursor(s, x, y, w, h);
    case kQemuExtendedKeyEvent:
      s.extended_keys = true;
      return Unit{};
    default:
      // The length of an unknown rectangle can't be known, so there is no way to find the next one
      // and the session has to end.
      return make_error("unexpected VNC encoding " + std::to_string(encoding));
  }
}

RfbResult<Unit> end_of_update(RfbSession& s) {
  // While the flag is still set from an earlier frame, no further event is sent, so a fast stream
  // does not flood the channel. The flag must be cleared before another notice can go out.
  if (!s.framebuffer->frame_pending.exchange(true)) send_event(s, ConsoleFrameReady{});
  if (s.stats) {
    ++s.stats->updates;
    const auto now = std::chrono::steady_clock::now();
    // Checked only when an update ends, so a still screen prints nothing until its next update.
    if (now - s.stats->since >= std::chrono::seconds(1)) {
      const std::string line = session_stats_line(*s.stats, s.width, s.height, s.extended_keys) + "\n";
      if (s.diagnostics) s.diagnostics(line);
      s.stats = SessionStats{now};
    }
  }
  // A new size starts with blank pixels, so the next request must be for the full screen, not just
  // for changes.
  const bool incremental = !s.resized;
  s.resized = false;
  return request_framebuffer_update(s, incremental);
}

RfbResult<Unit> read_framebuffer_update(RfbSession& s) {
  RFB_TRY(rfb_skip(s, 1));
  RFB_TRY_ASSIGN(count, rfb_read_u16(s));
  // A size rectangle takes effect at once, so later rectangles of the same update are drawn on the
  // new screen.
  for (std::uint32_t i = 0; i < count; ++i) RFB_TRY(read_rectangle(s));
  return end_of_update(s);
}

RfbResult<Unit> skip_colour_map(RfbSession& s) {
  RFB_TRY(rfb_skip(s, 3));
  RFB_TRY_ASSIGN(colours, rfb_read_u16(s));
  // Six bytes per colour, three 16-bit values. The client asks for true colour, so it has no use
  // for a map.
  return rfb_skip(s, 6 * std::size_t{colours});
}

RfbResult<Unit> skip_cut_text(RfbSession& s) {
  RFB_TRY(rfb_skip(s, 3));
  RFB_TRY_ASSIGN(length, rfb_read_u32(s));
  // A longer text ends the session instead of being skipped.
  if (length > kTextLimit) return make_error(std::string("text too long"));
  return rfb_skip(s, length);  // nobody reads the guest's clipboard here
}

RfbResult<Unit> security(RfbSession& s, int minor) {
  // In version 3.3 the server picks the security type itself and sends it as 32 bits, 0 meaning
  // refusal with a reason. Later versions send a list, where an empty one means refusal, and the
  // client answers with its choice.
  if (minor == 3) {
    RFB_TRY_ASSIGN(type, rfb_read_u32(s));
    if (type == 0) {
      RFB_TRY_ASSIGN(reason, rfb_read_text(s));
      return make_error(std::move(reason));
    }
    if (type != 1) return make_error(std::string("the VNC server asks for a password"));
    return Unit{};
  }
  RFB_TRY_ASSIGN(count, rfb_read_u8(s));
  if (count == 0) {
    RFB_TRY_ASSIGN(reason, rfb_read_text(s));
    return make_error(std::move(reason));
  }
  RFB_TRY_ASSIGN(types, rfb_read_bytes(s, count));
  if (std::find(types.begin(), types.end(), std::uint8_t{1}) == types.end())
    return make_error(std::string("the VNC server asks for a password"));
  const std::uint8_t none = 1;
  RFB_TRY(send(s, {&none, 1}));
  // With no authentication, only 3.8 sends a result. Waiting for it under 3.7 would swallow the
  // screen size that comes next.
  if (minor == 8) {
    RFB_TRY_ASSIGN(result, rfb_read_u32(s));
    if (result != 0) {
      RFB_TRY_ASSIGN(reason, rfb_read_text(s));
      return make_error(std::move(reason));
    }
  }
  return Unit{};
}

}  // namespace

RfbSession::RfbSession(RfbTransport& t, std::shared_ptr<SharedFramebuffer> fb, InputReceiver rx,
                       ConsoleEventSink tx)
    : transport(t),
      framebuffer(std::move(fb)),
      input_rx(std::move(rx)),
      events_tx(std::move(tx)),
      diagnostics([](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
      }) {}

// Makes at least n unread bytes lie in one piece from read_pos on, or fails. Leftovers of the last
// message are used first; the transport is read only when those are gone. It may clear, shift or
// regrow the buffer, so pointers and views from earlier reads are void after it.
RfbResult<Unit> rfb_fill(RfbSession& s, std::size_t n) {
  std::vector<InputEvent> input;
  std::vector<std::uint8_t> out;
  while (unread(s) < n) {
    if (s.read_pos == s.read_buffer.size()) {
      s.read_buffer.clear();
      s.read_pos = 0;
    } else if (s.read_pos > kCompactAfter) {
      // Moves the unread tail to the front. Waiting until more than 1 MiB is consumed keeps this
      // copying rare.
      s.read_buffer.erase(s.read_buffer.begin(), s.read_buffer.begin() + static_cast<std::ptrdiff_t>(s.read_pos));
      s.read_pos = 0;
    }
    if (!s.pending.empty()) {
      // The last message's bytes join the buffer, only as many as are wanted,
      // before anything more is read: the rest can still be decoded in place.
      const std::size_t take = std::min(n - unread(s), s.pending.size());
      s.read_buffer.insert(s.read_buffer.end(), s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(take));
      s.pending = s.pending.subspan(take);
      continue;
    }
    const RfbTransport::Read r = s.transport.read();
    switch (r.end) {
      case RfbTransport::ReadEnd::Binary:
        // Only a view is kept, so the transport's data has to stay valid until its next read,
        // which comes once `pending` is empty.
        s.pending = r.data;
        if (s.stats) s.stats->bytes += r.data.size();
        break;
      // No data came, but the queued input below still gets its turn.
      case RfbTransport::ReadEnd::Nothing:
        break;
      case RfbTransport::ReadEnd::Closed:
        return make_error(std::string("closed"));
      case RfbTransport::ReadEnd::Failed:
        return make_error(r.error);
    }
    input.clear();
    // This is how closing the input queue ends the session, with the same text as a closed
    // connection.
    if (!s.input_rx.drain(input)) return make_error(std::string("closed"));
    if (input.empty()) continue;
    out.clear();
    // Everything queued goes out in a single write, in the order it was pushed.
    for (const InputEvent& e : input) encode_input_event(e, s.extended_keys, out);
    if (!out.empty()) RFB_TRY(send(s, out));
  }
  return Unit{};
}

RfbResult<std::uint8_t> rfb_read_u8(RfbSession& s) {
  RFB_TRY(rfb_fill(s, 1));
  return s.read_buffer[s.read_pos++];
}

RfbResult<std::uint16_t> rfb_read_u16(RfbSession& s) {
  RFB_TRY(rfb_fill(s, 2));
  const std::uint8_t* p = s.read_buffer.data() + s.read_pos;
  s.read_pos += 2;
  // The high byte comes first: 0x03 0x20 gives 800.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

RfbResult<std::uint32_t> rfb_read_u32(RfbSession& s) {
  RFB_TRY(rfb_fill(s, 4));
  const std::uint8_t* p = s.read_buffer.data() + s.read_pos;
  s.read_pos += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

RfbResult<std::span<const std::uint8_t>> rfb_read_bytes(RfbSession& s, std::size_t n) {
  RFB_TRY(rfb_fill(s, n));
  // The view points into the read buffer; use or copy it before reading on.
  std::span<const std::uint8_t> view(s.read_buffer.data() + s.read_pos, n);
  s.read_pos += n;
  return view;
}

RfbResult<Unit> rfb_skip(RfbSession& s, std::size_t n) {
  while (n > 0) {
    const std::size_t chunk = std::min(n, kSkipChunk);
    RFB_TRY(rfb_fill(s, chunk));
    s.read_pos += chunk;
    n -= chunk;
  }
  return Unit{};
}

RfbResult<std::string> rfb_read_text(RfbSession& s) {
  RFB_TRY_ASSIGN(length, rfb_read_u32(s));
  // Refused before any of the text is buffered, which bounds what one length field can make the
  // session store.
  if (length > kTextLimit) return make_error(std::string("text too long"));
  RFB_TRY_ASSIGN(bytes, rfb_read_bytes(s, length));
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

RfbResult<Unit> resize_framebuffer(RfbSession& s, std::size_t width, std::size_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The size is worked out in 64 bits so that it can't wrap where size_t is narrower; 1920x1080
  // needs 8294400 bytes.
  if (width > s.limits.max_screen_side || height > s.limits.max_screen_side ||
      std::uint64_t{width} * height * 4 > s.limits.max_screen_bytes)
    return make_error("the VNC screen is too large (" + size + ")");
  // Allocated before anything is changed: on failure, session and framebuffer keep their old size
  // and pixels.
  std::vector<std::uint8_t> pixels;
  try {
    pixels.resize(width * height * 4);
  } catch (const std::bad_alloc&) {
    return make_error("there isn't enough memory for a " + size + " screen");
  } catch (const std::length_error&) {
    return make_error("there isn't enough memory for a " + size + " screen");
  }
  // Opaque black until the server's pixels arrive.
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  s.width = width;
  s.height = height;
  SharedFramebuffer& fb = *s.framebuffer;
  {
    // Sizes, pixels and dirty range change under one lock, so a reader holding it never sees new
    // dimensions with old pixels. The whole height counts as dirty.
    std::lock_guard lock(fb.mutex);
    fb.width = width;
    fb.height = height;
    fb.pixels.swap(pixels);
    fb.dirty_top = 0;
    fb.dirty_bottom = height;
  }
  return Unit{};  // the old pixels go here, outside the lock
}

RfbResult<Unit> request_framebuffer_update(RfbSession& s, bool incremental) {
  // Type 3, then the incremental flag and a rectangle covering the whole screen.
  std::vector<std::uint8_t> m{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put_u16(m, 0);
  put_u16(m, 0);
  put_u16(m, static_cast<std::uint32_t>(s.width));
  put_u16(m, static_cast<std::uint32_t>(s.height));
  return send(s, m);
}

std::optional<std::string> rfb_client_version(std::string_view text) {
  if (!text.starts_with("RFB ")) return std::nullopt;
  // An unreadable minor counts as 3. The reply is the highest known version not above the
  // server's: "003.889" is answered with 3.8, "003.005" with 3.3, and major 4 or more with 3.8.
  const unsigned long minor = version_field(text, 8, 3).value_or(3);
  const auto major = version_field(text, 4, 3);
  const bool major_ok = major && *major >= 4;
  if (minor >= 8 || major_ok) return std::string("RFB 003.008\n");
  if (minor >= 7) return std::string("RFB 003.007\n");
  return std::string("RFB 003.003\n");
}

std::vector<std::uint8_t> rfb_client_setup_message() {
  std::vector<std::uint8_t> m{0, 0, 0, 0, 32, 24, 0, 1};  // SetPixelFormat: 32 bpp, depth 24, little-endian, true colour
  put_u16(m, 255);
  put_u16(m, 255);
  put_u16(m, 255);
  // With these shifts and little-endian order a pixel arrives as blue, green, red, unused;
  // copy_opaque() and read_cursor() rely on that.
  m.insert(m.end(), {16, 8, 0, 0, 0, 0});  // shifts red 16, green 8, blue 0; padding
  m.insert(m.end(), {2, 0});               // SetEncodings
  // Listed in order of preference. Each one needs a case in read_rectangle(), where an encoding it
  // does not know ends the session.
  const std::int32_t encodings[] = {kCopyRect, kRaw, kDesktopSize, kExtendedDesktopSize, kCursor,
                                    kQemuExtendedKeyEvent};
  put_u16(m, std::size(encodings));
  for (std::int32_t e : encodings) put_u32(m, static_cast<std::uint32_t>(e));
  return m;
}

RfbResult<Unit> rfb_handshake(RfbSession& s) {
  RFB_TRY_ASSIGN(greeting, rfb_read_bytes(s, 12));
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(greeting.data()), 12));
  const auto version = rfb_client_version(text);
  if (!version) return make_error(std::string("not a VNC server"));
  // Taken from the version answered, not the one offered, since the answer fixes how the security
  // step runs.
  const int minor = *version == "RFB 003.008\n" ? 8 : *version == "RFB 003.007\n" ? 7 : 3;
  RFB_TRY(send(s, {reinterpret_cast<const std::uint8_t*>(version->data()), version->size()}));
  RFB_TRY(security(s, minor));
  // A shared flag of 1 asks the server to leave other viewers connected.
  const std::uint8_t shared = 1;
  RFB_TRY(send(s, {&shared, 1}));
  RFB_TRY_ASSIGN(width, rfb_read_u16(s));
  RFB_TRY_ASSIGN(height, rfb_read_u16(s));
  RFB_TRY(rfb_skip(s, 16));  // the server's pixel format: the client sets its own
  RFB_TRY_ASSIGN(name, rfb_read_text(s));
  // Done before the connected event and the first request, so the framebuffer already has the
  // server's size when either takes effect.
  RFB_TRY(resize_framebuffer(s, width, height));
  RFB_TRY(send(s, rfb_client_setup_message()));
  send_event(s, ConsoleConnected{std::move(name)});
  // Not incremental: the client has no picture yet that changes could build on.
  return request_framebuffer_update(s, false);
}

RfbResult<Unit> rfb_read_message(RfbSession& s) {
  RFB_TRY_ASSIGN(type, rfb_read_u8(s));
  switch (type) {
    case 0:
      return read_framebuffer_update(s);
    case 1:
      return skip_colour_map(s);
    case 2:
      send_event(s, ConsoleBell{});
      return Unit{};
    case 3:
      return skip_cut_text(s);
    default:
      return make_error("unexpected VNC message " + std::to_string(type));
  }
}

std::string rfb_message_loop(RfbSession& s) {
  for (;;) {
    auto step = rfb_read_message(s);
    // An ordinary close also arrives as an error, so this is the loop's one way out.
    if (!step) return step.error();
  }
}

std::string run_rfb_session(RfbSession& s) {
  auto shaken = rfb_handshake(s);
  std::string why = shaken ? rfb_message_loop(s) : shaken.error();
  // Reached after a failed handshake as well, so the transport is closed on both paths.
  s.transport.close();
  return why;
}

std::string session_stats_line(const SessionStats& st, std::size_t width, std::size_t height, bool extended_keys) {
  return "vnc: " + std::to_string(st.updates) + " updates, " + std::to_string(st.rectangles) + " rectangles (" +
         std::to_string(st.raw) + " raw, " + std::to_string(st.copyrect) + " copyrect), " +
         std::to_string(st.bytes / 1024) + " KiB/s, " + std::to_string(width) + "x" + std::to_string(height) +
         ", extended keys " + (extended_keys ? "true" : "false");
}

}  // namespace cv
