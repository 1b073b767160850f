#pragma once
// A scripted RFB server for the session's tests: the server's bytes are laid
// out in advance, one binary message each, and every message the client
// writes is kept for the test to compare byte for byte.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vnc/rfb_session.hpp"

namespace cvtest {

using Bytes = std::string;

inline Bytes u8(unsigned v) { return Bytes(1, static_cast<char>(v)); }
inline Bytes u16(unsigned v) { return u8(v >> 8) + u8(v & 0xff); }
inline Bytes u32(std::uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
inline Bytes s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
inline Bytes rfb_string(const Bytes& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }

// ServerInit: size, a 16-byte pixel format the client ignores, the name.
inline Bytes server_init(unsigned w, unsigned h, const Bytes& name = "guest") {
  return u16(w) + u16(h) + Bytes(16, '\x07') + rfb_string(name);
}
// Everything a 3.8 server with security None sends up to and including ServerInit.
inline Bytes greeting_38(unsigned w, unsigned h, const Bytes& name = "guest") {
  return Bytes("RFB 003.008\n") + u8(1) + u8(1) + u32(0) + server_init(w, h, name);
}
inline Bytes rect(unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  return u16(x) + u16(y) + u16(w) + u16(h) + s32(encoding);
}
inline Bytes update(unsigned rectangles) { return u8(0) + u8(0) + u16(rectangles); }
// w x h pixels of one colour (blue, green, red, with a junk fourth byte).
inline Bytes raw_pixels(unsigned w, unsigned h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Bytes out;
  for (unsigned i = 0; i < w * h; ++i) out += Bytes{static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\x11'};
  return out;
}
inline Bytes update_request(bool incremental, unsigned w, unsigned h) {
  return u8(3) + u8(incremental ? 1 : 0) + u16(0) + u16(0) + u16(w) + u16(h);
}
inline Bytes to_bytes(const std::vector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); }

class ScriptedTransport final : public cv::RfbTransport {
 public:
  // The server's messages, delivered one per read in order.
  std::deque<Bytes> incoming;
  // Every message the client wrote, in order.
  std::vector<Bytes> written;
  bool close_sent = false;
  // Runs when the script has run dry; it may add messages or input. Without
  // one, or when it adds nothing, the server closes the connection.
  std::function<void(ScriptedTransport&)> when_dry;
  int reads = 0;

  void send(Bytes bytes) { incoming.push_back(std::move(bytes)); }

  Read read() override {
    ++reads;
    if (incoming.empty() && when_dry) {
      auto hook = std::move(when_dry);
      when_dry = nullptr;
      hook(*this);
      if (incoming.empty()) return {};  // a quiet read: the input gets its turn
    }
    if (incoming.empty()) return {ReadEnd::Closed, {}, {}};
    current_ = std::move(incoming.front());
    incoming.pop_front();
    return {ReadEnd::Binary, {reinterpret_cast<const std::uint8_t*>(current_.data()), current_.size()}, {}};
  }
  cv::RfbResult<cv::Unit> write(std::span<const std::uint8_t> message) override {
    written.emplace_back(message.begin(), message.end());
    return cv::Unit{};
  }
  void close() override { close_sent = true; }

 private:
  Bytes current_;  // the message last read, which the session may still be reading
};

// A session over a scripted transport with its events collected.
struct ScriptedSession {
  ScriptedSession()
      : queue(cv::make_input_queue()),
        framebuffer(std::make_shared<cv::SharedFramebuffer>()),
        session(transport, framebuffer, queue.receiver, [this](cv::ConsoleEvent e) { events.push_back(std::move(e)); }) {
    session.diagnostics = [this](const std::string& line) { diagnostics += line; };
  }
  // Runs the whole session; returns why it ended.
  std::string run() { return cv::run_rfb_session(session); }

  template <typename E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  // The pixel at (x, y) as blue, green, red, alpha.
  Bytes pixel(std::size_t x, std::size_t y) {
    std::lock_guard lock(framebuffer->mutex);
    const auto* p = framebuffer->pixels.data() + (y * framebuffer->width + x) * 4;
    return Bytes(reinterpret_cast<const char*>(p), 4);
  }

  ScriptedTransport transport;
  cv::InputQueue queue;
  std::shared_ptr<cv::SharedFramebuffer> framebuffer;
  std::vector<cv::ConsoleEvent> events;
  std::string diagnostics;
  cv::RfbSession session;
};

}  // namespace cvtest
