// Decoding full 1920 x 1080 Raw updates into the shared framebuffer, against a
// plain memcpy of the same pixel bytes in the same run. The server's bytes
// arrive in 64 KiB messages, as the engine's console stream sends them, so rows
// also straddle messages. Goal: decode >= 0.5 x memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vnc/rfb_session.hpp"

namespace {

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kChunk = 64 * 1024;

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}

std::string handshake() {
  std::string s = "RFB 003.008\n";
  s += std::string("\x01\x01\x00\x00\x00\x00", 6);
  put16(s, kWidth);
  put16(s, kHeight);
  s += std::string(16, '\0');
  s += std::string("\x00\x00\x00\x05", 4) + "bench";
  return s;
}

// One FramebufferUpdate: a single Raw rectangle over the whole screen.
std::string full_update() {
  std::string s("\x00\x00\x00\x01", 4);
  put16(s, 0);
  put16(s, 0);
  put16(s, kWidth);
  put16(s, kHeight);
  s += std::string(4, '\0');
  std::string pixels(kWidth * kHeight * 4, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  return s + pixels;
}

// Serves the handshake once, then the same update over and over in 64 KiB messages.
class LoopTransport final : public cv::RfbTransport {
 public:
  LoopTransport() : greeting_(handshake()), update_(full_update()) {}

  // Each message is handed over where it lies, as the WebSocket hands over a
  // payload its socket has already received: what is measured is the session.
  Read read() override {
    const std::string& source = greeted_ ? update_ : greeting_;
    const std::size_t n = std::min(kChunk, source.size() - pos_);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data()) + pos_;
    pos_ += n;
    if (pos_ == source.size()) {
      pos_ = 0;
      greeted_ = true;
    }
    return {ReadEnd::Binary, {bytes, n}, {}};
  }
  cv::RfbResult<cv::Unit> write(std::span<const std::uint8_t>) override { return cv::Unit{}; }
  void close() override {}

  const std::string& update() const { return update_; }

 private:
  std::string greeting_, update_;
  bool greeted_ = false;
  std::size_t pos_ = 0;
};

void BM_RawDecode(benchmark::State& state) {
  LoopTransport transport;
  auto framebuffer = std::make_shared<cv::SharedFramebuffer>();
  cv::InputQueue queue = cv::make_input_queue();
  cv::RfbSession session(transport, framebuffer, queue.receiver, [](const cv::ConsoleEvent&) {});
  if (!cv::rfb_handshake(session)) state.SkipWithError("handshake");
  for (auto _ : state) {
    auto frame = cv::rfb_read_message(session);
    if (!frame) state.SkipWithError(frame.error().c_str());
    framebuffer->frame_pending.store(false);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWidth * kHeight * 4));
}

void BM_Memcpy(benchmark::State& state) {
  LoopTransport transport;
  const std::string& source = transport.update();
  std::vector<std::uint8_t> target(kWidth * kHeight * 4);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data() + 16, target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWidth * kHeight * 4));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
