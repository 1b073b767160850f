// Console bridge: a bulk byte stream and small-message round trips through
// api/vms/{id}/vnc, against the same through websockify (a Python bridge) and,
// for the stream, a direct read of the unix socket. The roads take turns within the
// run and every reader uses the same buffer. A real machine runs (the
// upgrade needs a live machine); its vnc.sock path is then taken over by a test
// server, so every road reaches the same source and only the bridge differs.
// The server's first byte from each connection picks the mode: 'B' sends the
// bulk stream, 'E' echoes.
// Goals: throughput ≥ 1.5 × websockify and ≥ 0.5 × direct; processor time per
// byte ≤ websockify's; round-trip p99 ≤ websockify's.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "reference_servers.hpp"
#include "vm/runtime_dir.hpp"

namespace {
using namespace cvtest;

constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;  // what the test server sends per write
constexpr std::size_t kBuffer = 1024 * 1024;  // what every reader reads into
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
    sock_path = cvd::runtime_paths(cvd::resolve_engine_paths(root.run_dir()), "bench").vnc_sock();
    ::unlink(sock_path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address();
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
      throw std::runtime_error("test server");
    server = std::thread([this] { accept_loop(); });
    websockify = std::make_unique<bench::Websockify>(root.path / "websockify", sock_path);
  }
  ~Setup() {
    // The machine ends before the engine does: an engine leaves its machines running.
    engine->post("api/vms/bench/actions/stop", "{}");
    wait_until([&] { return engine->get("api/vms/bench").json()["vm"].value("state", "") == "stopped"; }, 30s);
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

// The three roads to the same bulk stream, each read with the same 1 MiB buffer (frames
// straight into it, as a streaming client reads): seconds and the bridge's processor
// seconds (websockify's per-connection children included) for one stream.
struct StreamRun {
  double seconds = 0, cpu = 0;
  bool ok = false;
};
enum class Road { direct, engine, websockify };

StreamRun stream_once(Road road, std::vector<char>& buf) {
  Setup& s = setup();
  StreamRun run;
  const pid_t bridge = road == Road::engine ? s.engine->pid() : road == Road::websockify ? s.websockify->pid() : 0;
  const double before = bridge ? bench::cpu_seconds(bridge, road == Road::websockify) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t got = 0;
  if (road == Road::direct) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = s.address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "B", 1) == 1) {
      while (got < kTotal) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  } else {
    boost::asio::io_context io;
    auto ws = open_viewer(io, road == Road::engine);
    ws->write(boost::asio::buffer("B", 1));
    while (got < kTotal) {
      boost::system::error_code ec;
      std::size_t n = ws->read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    boost::system::error_code ignored;
    ws->next_layer().close(ignored);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = bridge ? bench::cpu_seconds(bridge, road == Road::websockify) - before : 0;
  run.ok = got == kTotal;
  return run;
}

// The roads take turns, in a rotating order, so that all meet the same machine load.
void BM_Stream(benchmark::State& state) {
  Setup& s = setup();
  if (!s.websockify->ok()) return state.SkipWithError("websockify didn't start (bench/setup.sh)");
  std::vector<char> buf(kBuffer);
  std::map<Road, StreamRun> sum;
  int rounds = 0;
  for (auto _ : state) {
    std::vector<Road> order = {Road::direct, Road::engine, Road::websockify};
    std::rotate(order.begin(), order.begin() + rounds % 3, order.end());
    for (Road road : order) {
      StreamRun r = stream_once(road, buf);
      if (!r.ok) return state.SkipWithError("short read");
      sum[road].seconds += r.seconds;
      sum[road].cpu += r.cpu;
    }
    ++rounds;
  }
  const double gib = rounds * static_cast<double>(kTotal) / (1024.0 * 1024 * 1024);
  auto mib_s = [&](Road r) { return gib * 1024 / sum[r].seconds; };
  state.counters["direct_MiB_s"] = mib_s(Road::direct);
  state.counters["engine_MiB_s"] = mib_s(Road::engine);
  state.counters["websockify_MiB_s"] = mib_s(Road::websockify);
  state.counters["engine_x_websockify"] = mib_s(Road::engine) / mib_s(Road::websockify);
  state.counters["engine_x_direct"] = mib_s(Road::engine) / mib_s(Road::direct);
  state.counters["engine_cpu_s_per_GiB"] = sum[Road::engine].cpu / gib;
  state.counters["websockify_cpu_s_per_GiB"] = sum[Road::websockify].cpu / gib;
}

// Small messages echoed by the server, one at a time, in microseconds.
std::vector<double> round_trips(bool through_engine, int count) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  boost::asio::io_context io;
  auto ws = open_viewer(io, through_engine);
  ws->write(boost::asio::buffer("E", 1));
  const std::string message(kSmall, '\x07');
  boost::beast::flat_buffer in;
  for (int i = 0; i < count; ++i) {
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
  return us;
}

// Round trips through the engine and through websockify in alternating blocks: p50, p99.
void BM_RoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.websockify->ok()) return state.SkipWithError("websockify didn't start (bench/setup.sh)");
  constexpr int kBlocks = 8;
  std::vector<double> engine_us, websockify_us;
  for (auto _ : state) {
    for (int block = 0; block < kBlocks; ++block) {
      const bool engine_first = block % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool engine = (side == 0) == engine_first;
        auto us = round_trips(engine, kRoundTrips / kBlocks);
        auto& into = engine ? engine_us : websockify_us;
        into.insert(into.end(), us.begin(), us.end());
      }
    }
  }
  state.counters["engine_p50_us"] = bench::percentile(engine_us, 0.5);
  state.counters["engine_p99_us"] = bench::percentile(engine_us, 0.99);
  state.counters["websockify_p50_us"] = bench::percentile(websockify_us, 0.5);
  state.counters["websockify_p99_us"] = bench::percentile(websockify_us, 0.99);
}

BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
