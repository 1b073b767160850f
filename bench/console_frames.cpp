// Full-screen updates at 1024 x 768 end to end: QEMU's VNC server, the engine's
// console bridge, the console's WebSocket and the RFB session decoding into the
// framebuffer. A real machine runs under TCG: UEFI firmware on a VGA that
// offers 1024 x 768, whose shell runs a script from a folder disk that clears
// the screen in one colour and then another, over and over, so the whole screen
// keeps changing. The session follows the stream as the Console tab does; one
// iteration is one screen's worth of pixels arriving. Reported in frames/s.
#include <benchmark/benchmark.h>

#include "../tests/daemon/engine_fixture.hpp"
#include "engine/client/websocket.hpp"
#include "vnc/rfb_session.hpp"
#include "vnc/ws_transport.hpp"

namespace {
using namespace cvtest;

constexpr std::size_t kWidth = 1024, kHeight = 768;
constexpr std::uint64_t kFrameBytes = kWidth * kHeight * 4;

// Counts the payload bytes that pass.
class CountingTransport final : public cv::RfbTransport {
 public:
  explicit CountingTransport(cv::RfbTransport& inner) : inner_(inner) {}
  Read read() override {
    Read r = inner_.read();
    bytes += r.data.size();
    return r;
  }
  cv::RfbResult<cv::Unit> write(std::span<const std::uint8_t> message) override { return inner_.write(message); }
  void close() override { inner_.close(); }
  std::uint64_t bytes = 0;

 private:
  cv::RfbTransport& inner_;
};

struct Machine {
  Machine() {
    const fs::path script_dir = root.path / "script";
    fs::create_directories(script_dir);
    std::ofstream(script_dir / "startup.nsh") << ":again\r\ncls 1\r\ncls 4\r\ngoto again\r\n";
    auto config = tiny_machine("Frames", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a81");
    config["memory_mib"] = 128;
    config["firmware"] = {{"kind", "uefi"}};
    config["extra_args"] = {"-global", "VGA.xres=1024", "-global", "VGA.yres=768", "-drive",
                            "file=fat:" + script_dir.string() + ",format=raw,if=virtio,readonly=on"};
    write_machine(root, "frames", config);
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready()) throw std::runtime_error("engine did not start");
    auto started = engine->post("api/vms/frames/actions/start", "{}");
    if (started.json().value("state", "") != "running") throw std::runtime_error("machine did not start: " + started.body);
    pid = engine->get("api/vms/frames").json()["vm"].value("pid", 0);
  }
  ~Machine() {
    engine->post("api/vms/frames/actions/stop", "{}");
    // QEMU outlives the engine by design; this one goes with the benchmark.
    if (pid > 0) ::kill(pid, SIGKILL);
  }

  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  int pid = 0;
};

void BM_FullScreenUpdates1024x768(benchmark::State& state) {
  Machine machine;
  cv::EngineClient client(machine.engine->url(), machine.engine->token());
  auto ws = cv::engine_ws_connect(client, cv::console_ws_url(client.base_url()) + "api/vms/frames/vnc",
                                  std::string_view("binary"));
  if (!ws) {
    state.SkipWithError(ws.error().message.c_str());
    return;
  }
  cv::WsTransport ws_transport(ws.value());
  CountingTransport transport(ws_transport);
  auto framebuffer = std::make_shared<cv::SharedFramebuffer>();
  cv::InputQueue queue = cv::make_input_queue();
  cv::RfbSession session(transport, framebuffer, queue.receiver, [](const cv::ConsoleEvent&) {});
  if (!cv::rfb_handshake(session)) {
    state.SkipWithError("handshake");
    return;
  }
  // The firmware sets its screen mode a while after power-on and its shell then
  // starts the script; until the screen streams, ask for it whole now and then
  // so the wait can look at the clock between answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  transport.bytes = 0;
  auto since = std::chrono::steady_clock::now();
  while (session.width != kWidth || session.height != kHeight || transport.bytes < 4 * kFrameBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now - since > std::chrono::seconds(3)) {
      transport.bytes = 0;  // a stream, not the answers to our own requests
      since = now;
      if (!cv::request_framebuffer_update(session, false)) break;
    }
    if (now > deadline || !cv::rfb_read_message(session)) {
      const std::string size = std::to_string(session.width) + "x" + std::to_string(session.height);
      state.SkipWithError(("the screen never streamed at 1024x768; it is " + size).c_str());
      return;
    }
  }
  std::uint64_t frames = 0;
  transport.bytes = 0;
  for (auto _ : state) {
    while (transport.bytes < kFrameBytes) {
      if (!cv::rfb_read_message(session)) {
        state.SkipWithError("the console ended");
        return;
      }
    }
    transport.bytes -= kFrameBytes;
    ++frames;
    framebuffer->frame_pending.store(false);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * kFrameBytes));
}

BENCHMARK(BM_FullScreenUpdates1024x768)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);

}  // namespace

BENCHMARK_MAIN();
