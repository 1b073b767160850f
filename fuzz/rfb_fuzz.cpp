// Feeds server bytes to the RFB session: the handshake, then any messages.
// Beyond not crashing, it checks what the session promises the main thread:
//  - it ends (with the failure's text), and the framebuffer it leaves matches its size;
//  - every cursor it reports has width x height x 4 bytes of pixels.
//
// The first byte sets how the bytes are split into WebSocket messages; the
// second, whether input is queued (so its encoding runs too). Screens are
// capped lower than in use so that each run stays quick; the caps are what is
// under test, not their numbers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vnc/rfb_session.hpp"

namespace {

class FuzzTransport final : public cv::RfbTransport {
 public:
  FuzzTransport(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}

  Read read() override {
    if (pos_ >= size_) return {ReadEnd::Closed, {}, {}};
    const std::size_t n = std::min(chunk_, size_ - pos_);
    // A copy of its own, so reading past the message shows up under the sanitizer.
    message_.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return {ReadEnd::Binary, message_, {}};
  }
  cv::RfbResult<cv::Unit> write(std::span<const std::uint8_t> message) override {
    if (message.empty()) std::abort();  // every client message has bytes
    return cv::Unit{};
  }
  void close() override {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> message_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = std::size_t{data[0]} * 4 + 1;
  const bool with_input = data[1] & 1;
  FuzzTransport transport(data + 2, size - 2, chunk);
  auto framebuffer = std::make_shared<cv::SharedFramebuffer>();
  cv::InputQueue queue = cv::make_input_queue();
  if (with_input) {
    queue.sender.push(cv::KeyInput{true, 0x61, 30});
    queue.sender.push(cv::KeyInput{false, 0, 300});
    queue.sender.push(cv::PointerInput{5, 65535, 0});
  }
  bool cursor_ok = true;
  cv::RfbSession session(transport, framebuffer, queue.receiver, [&](cv::ConsoleEvent e) {
    if (const auto* c = std::get_if<cv::ConsoleCursor>(&e))
      cursor_ok = cursor_ok && c->rgba.size() == std::size_t{c->width} * c->height * 4;
  });
  session.limits.max_screen_bytes = 64u << 20;
  session.diagnostics = nullptr;
  cv::run_rfb_session(session);
  if (!cursor_ok) std::abort();
  if (framebuffer->pixels.size() != framebuffer->width * framebuffer->height * 4) std::abort();
  if (framebuffer->width != session.width || framebuffer->height != session.height) std::abort();
  return 0;
}
