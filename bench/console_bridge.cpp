// Console bridge throughput: a bulk byte stream read through api/vms/{id}/vnc
// against the same bytes read straight from a unix socket. A real machine runs
// (the upgrade needs a live machine); its vnc.sock path is then taken over by a
// bulk server, so both roads read the same source and only the bridge differs.
// Goal: bridge ≥ 0.8 × direct.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "vm/runtime_dir.hpp"

namespace {
using namespace cvtest;

constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

struct Setup {
  Setup() {
    fs::path dir = root.data_home() / "corrivan" / "vms" / "bench";
    fs::create_directories(dir);
    nlohmann::json c{{"name", "Bench"},
                     {"uuid", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a80"},
                     {"memory_mib", 64},
                     {"accel", {{"mode", "explicit"}, {"list", {"tcg"}}}},
                     {"display", {{"device", "std"}, {"vnc", true}}}};
    std::ofstream(dir / "config.json") << c.dump();
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready()) throw std::runtime_error("engine did not start");
    if (engine->post("api/vms/bench/actions/start", "{}").json().value("state", "") != "running")
      throw std::runtime_error("machine did not start");
    sock_path = cvd::runtime_paths(root.run_dir().string(), "bench").vnc_sock();
    ::unlink(sock_path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_path.c_str(), sizeof a.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
      throw std::runtime_error("bulk server");
    server = std::thread([this] { serve(); });
  }
  ~Setup() {
    engine->post("api/vms/bench/actions/stop", "{}");
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    server.join();
  }

  // Each connection gets kTotal bytes in 64 KiB writes, then the server closes it.
  void serve() {
    std::string chunk(kChunk, '\x5a');
    while (!stopping) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::size_t sent = 0;
      while (sent < kTotal) {
        ssize_t n = ::send(fd, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  std::string sock_path;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread server;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DirectUnixSocket(benchmark::State& state) {
  Setup& s = setup();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, s.sock_path.c_str(), sizeof a.sun_path - 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

void BM_ConsoleBridge(benchmark::State& state) {
  Setup& s = setup();
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  for (auto _ : state) {
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.engine->port()});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + s.engine->token());
      req.set(http::field::sec_websocket_protocol, "binary");
    }));
    ws.handshake("127.0.0.1:" + std::to_string(s.engine->port()), "/api/vms/bench/vnc");
    // Frames are read straight into one buffer, as a streaming client would.
    std::vector<char> buf(1024 * 1024);
    std::size_t got = 0;
    while (got < kTotal) {
      boost::system::error_code ec;
      std::size_t n = ws.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_DirectUnixSocket)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ConsoleBridge)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
