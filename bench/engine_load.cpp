// Load on the real engine: 50 concurrent keep-alive clients make 10,000 GET api/host
// requests in all while 5 event streams are open. Reports requests/s, errors, lost
// connections and the engine's resident memory before and after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;

constexpr int kClients = 50;
constexpr int kRequests = 10000;
constexpr int kStreams = 5;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

// One round: every client on its own keep-alive connection.
void load_round(EngineProcess& engine, int requests, std::atomic<int>& errors, std::atomic<int>& reconnects) {
  std::vector<std::thread> clients;
  std::atomic<int> next{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      HttpConnection conn(engine.port(), engine.token());
      bool opened = false;
      while (next.fetch_add(1) < requests) {
        if (opened && !conn.is_open()) ++reconnects;
        const auto r = conn.send("GET", "api/host");
        opened = true;
        if (r.status != 200) ++errors;
      }
    });
  }
  for (auto& t : clients) t.join();
}

void BM_EngineLoad(benchmark::State& state) {
  EngineRoot root;
  // The engine logs one line per request; keep the run about the server, not the disk.
  EngineProcess engine(root);
  if (!engine.wait_ready()) {
    state.SkipWithError("the engine didn't start");
    return;
  }
  std::vector<std::unique_ptr<WebSocketClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(engine.open_websocket("api/events"));
    if (!streams.back()->read_text()) {
      state.SkipWithError("an event stream didn't say hello");
      return;
    }
  }
  std::atomic<int> errors{0}, reconnects{0};
  load_round(engine, kClients * 4, errors, reconnects);  // warm-up: connections, allocator arenas
  const long rss_start = rss_kib(engine.pid());
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    load_round(engine, kRequests, errors, reconnects);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const long rss_end = rss_kib(engine.pid());
  int streams_alive = 0;
  for (auto& s : streams) {
    // A closed stream ends the read at once; an open one has nothing to say.
    s->read_text(std::chrono::milliseconds(100));
    if (s->timed_out) ++streams_alive;
  }
  state.counters["requests_per_s"] = kRequests / seconds;
  state.counters["errors"] = errors.load();
  state.counters["lost_connections"] = reconnects.load();
  state.counters["streams_open"] = streams_alive;
  state.counters["rss_start_kib"] = static_cast<double>(rss_start);
  state.counters["rss_end_kib"] = static_cast<double>(rss_end);
}
BENCHMARK(BM_EngineLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
