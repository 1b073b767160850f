// Console bridge: a bulk byte stream and small-message round trips through
// api/vms/{id}/vnc, against the same through websockify (a Python bridge) and,
// for the stream, a direct read of the unix socket. A real machine runs (the
// upgrade needs a live machine); its vnc.sock path is then taken over by a test
// server, so every road reaches the same source and only the bridge differs.
// The server's first byte from each connection picks the mode: 'B' sends the
// bulk stream, 'E' echoes.
// Goals: throughput ≥ 1.5 × websockify and ≥ 0.5 × direct; processor time per
// byte ≤ websockify's; round-trip p99 ≤ websockify's.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "reference_servers.hpp"
#include "vm/runtime_dir.hpp"

namespace {
using namespace cvtest;

constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRoundTrips = 20000;
constexpr std::size_t kSmall = 16;  // a pointer event is 6 bytes, a key event 8

struct Setup {
  Setup() {
    write_machine(root, "bench",
                  {{"name", "Bench"},
                   {"uuid", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a80"},
                   {"memory_mib", 64},
                   {"accel", {{"mode", "explicit"}, {"list", {"tcg"}}}},
                   {"display", {{"device", "std"}, {"vnc", true}}}});
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready()) throw std::runtime_error("engine did not start");
    if (engine->post("api/vms/bench/actions/start", "{}").json().value("state", "") != "running")
      throw std::runtime_error("machine did not start");
    sock_path = cvd::runtime_paths(root.run_dir().string(), "bench").vnc_sock();
    ::unlink(sock_path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address();
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
      throw std::runtime_error("test server");
    server = std::thread([this] { accept_loop(); });
    websockify = std::make_unique<bench::Websockify>(root.path / "websockify", sock_path);
  }
  ~Setup() {
    engine->post("api/vms/bench/actions/stop", "{}");
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    server.join();
    std::lock_guard l(mu);
    for (auto& t : served) t.join();
  }

  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_path.c_str(), sizeof a.sun_path - 1);
    return a;
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::lock_guard l(mu);
      served.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    char mode = 0;
    if (::read(fd, &mode, 1) == 1 && mode == 'B') {
      std::string chunk(kChunk, '\x5a');
      std::size_t sent = 0;
      while (sent < kTotal) {
        ssize_t n = ::send(fd, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    } else if (mode == 'E') {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(fd);
  }

  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<bench::Websockify> websockify;
  std::string sock_path;
  int listener = -1;
  std::thread server;
  std::mutex mu;
  std::vector<std::thread> served;
};

Setup& setup() {
  static Setup s;
  return s;
}

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A binary WebSocket to the engine's console stream, or to websockify.
std::unique_ptr<Ws> open_viewer(boost::asio::io_context& io, bool through_engine) {
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  Setup& s = setup();
  auto ws = std::make_unique<Ws>(io);
  const std::uint16_t port = through_engine ? s.engine->port() : s.websockify->port();
  ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (through_engine) req.set(http::field::authorization, "Bearer " + s.engine->token());
    req.set(http::field::sec_websocket_protocol, "binary");
  }));
  ws->handshake("127.0.0.1:" + std::to_string(port), through_engine ? "/api/vms/bench/vnc" : "/");
  ws->binary(true);
  return ws;
}

// Reads the bulk stream through a bridge; processor seconds per GiB of the bridge's
// process (and of websockify's per-connection children).
void stream_through(benchmark::State& state, bool through_engine) {
  Setup& s = setup();
  if (!through_engine && !s.websockify->ok()) return state.SkipWithError("websockify didn't start (bench/setup.sh)");
  const pid_t bridge = through_engine ? s.engine->pid() : s.websockify->pid();
  double cpu = 0;
  std::vector<char> buf(1024 * 1024);  // frames read straight into one buffer, as a streaming client would
  for (auto _ : state) {
    boost::asio::io_context io;
    const double before = bench::cpu_seconds(bridge, !through_engine);
    auto ws = open_viewer(io, through_engine);
    ws->write(boost::asio::buffer("B", 1));
    std::size_t got = 0;
    while (got < kTotal) {
      boost::system::error_code ec;
      std::size_t n = ws->read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    cpu += bench::cpu_seconds(bridge, !through_engine) - before;
    boost::system::error_code ignored;
    ws->next_layer().close(ignored);
    if (got != kTotal) state.SkipWithError("short read");
  }
  const double gib = static_cast<double>(state.iterations()) * kTotal / (1024.0 * 1024 * 1024);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["cpu_s_per_GiB"] = cpu / gib;
}

void BM_DirectUnixSocket(benchmark::State& state) {
  Setup& s = setup();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = s.address();
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (::write(fd, "B", 1) != 1) state.SkipWithError("write");
    std::size_t got = 0;
    while (got < kTotal) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ConsoleBridge(benchmark::State& state) { stream_through(state, true); }
void BM_Websockify(benchmark::State& state) { stream_through(state, false); }

// Small messages echoed by the server, one at a time: p50 and p99 in microseconds.
void round_trips_through(benchmark::State& state, bool through_engine) {
  Setup& s = setup();
  if (!through_engine && !s.websockify->ok()) return state.SkipWithError("websockify didn't start (bench/setup.sh)");
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (auto _ : state) {
    boost::asio::io_context io;
    auto ws = open_viewer(io, through_engine);
    ws->write(boost::asio::buffer("E", 1));
    const std::string message(kSmall, '\x07');
    boost::beast::flat_buffer in;
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ws->write(boost::asio::buffer(message));
      std::size_t got = 0;
      while (got < kSmall) {
        in.clear();
        got += ws->read(in);
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    boost::system::error_code ignored;
    ws->next_layer().close(ignored);
  }
  state.counters["p50_us"] = bench::percentile(us, 0.5);
  state.counters["p99_us"] = bench::percentile(us, 0.99);
}

void BM_ConsoleBridgeRoundTrip(benchmark::State& state) { round_trips_through(state, true); }
void BM_WebsockifyRoundTrip(benchmark::State& state) { round_trips_through(state, false); }

BENCHMARK(BM_DirectUnixSocket)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ConsoleBridge)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Websockify)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ConsoleBridgeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WebsockifyRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
