// The engine's cost per request, against nginx serving the same bodies (bench/setup.sh
// installs it; 2 worker processes, as the engine has 2 io threads):
// - GET api/host on one keep-alive connection: p50 and p99 (goal: p50 ≤ 1.5 × nginx);
// - 50 concurrent keep-alive clients making 10,000 GET api/host in all, with 5 event
//   streams open on the engine: requests/s (goal ≥ 0.6 × nginx), errors, lost
//   connections and the engine's resident memory before and after;
// - GET api/vms with 100 and 1000 machines in the library: p50 (goal ≤ 3 × nginx
//   sending the same body).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "reference_servers.hpp"

namespace {
using namespace cvtest;

constexpr int kClients = 50;
constexpr int kRequests = 10000;
constexpr int kStreams = 5;
constexpr int kSamples = 5000;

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

// A server and the path asked of it (nginx ignores the token).
struct Target {
  std::uint16_t port;
  std::string token;
  std::string path;
};

// One round: every client on its own keep-alive connection. Its length in seconds.
double load_round(const Target& t, int requests, std::atomic<int>& errors, std::atomic<int>& reconnects) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> next{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      HttpConnection conn(t.port, t.token);
      bool opened = false;
      while (next.fetch_add(1) < requests) {
        if (opened && !conn.is_open()) ++reconnects;
        const auto r = conn.send("GET", t.path);
        opened = true;
        if (r.status != 200) ++errors;
      }
    });
  }
  for (auto& th : clients) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Latencies of one request after another on one keep-alive connection, in microseconds.
std::vector<double> latencies(const Target& t, int count, std::string* body = nullptr) {
  HttpConnection conn(t.port, t.token);
  for (int i = 0; i < 200; ++i) conn.send("GET", t.path);  // warm-up
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = conn.send("GET", t.path);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) return {};
    if (body && i == 0) *body = r.body;
  }
  return us;
}

struct Engine {
  explicit Engine(int machines = 0) {
    for (int i = 0; i < machines; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "vm-%04d", i);
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "6a7b8c9d-0e1f-4a2b-8c3d-%012d", i);
      write_machine(root, id, tiny_machine(std::string("Machine ") + id, uuid));
    }
    process = std::make_unique<EngineProcess>(root);
    ready = process->wait_ready(60s);
  }
  Target target(const std::string& path) const { return {process->port(), process->token(), path}; }
  EngineRoot root;
  std::unique_ptr<EngineProcess> process;
  bool ready = false;
};

// nginx serving what the engine answers at `path`, byte for byte.
std::unique_ptr<bench::Nginx> nginx_like(Engine& e, const std::string& path) {
  std::string body;
  if (latencies(e.target(path), 1, &body).empty() || body.empty()) return nullptr;
  auto n = std::make_unique<bench::Nginx>(e.root.path / "nginx", std::map<std::string, std::string>{{path, body}});
  return n->ok() ? std::move(n) : nullptr;
}

// GET api/host on one connection, engine against nginx in the same run.
void BM_HostLatency(benchmark::State& state) {
  Engine e;
  if (!e.ready) return state.SkipWithError("the engine didn't start");
  auto nginx = nginx_like(e, "api/host");
  if (!nginx) return state.SkipWithError("nginx didn't start (bench/setup.sh)");
  std::vector<double> engine_us, nginx_us;
  for (auto _ : state) {
    // Alternated, so both sides see the same machine load.
    for (int round = 0; round < 4; ++round) {
      auto a = latencies(e.target("api/host"), kSamples / 4);
      auto b = latencies({nginx->port(), "", "api/host"}, kSamples / 4);
      engine_us.insert(engine_us.end(), a.begin(), a.end());
      nginx_us.insert(nginx_us.end(), b.begin(), b.end());
    }
  }
  const double engine_p50 = bench::percentile(engine_us, 0.5), nginx_p50 = bench::percentile(nginx_us, 0.5);
  state.counters["engine_p50_us"] = engine_p50;
  state.counters["engine_p99_us"] = bench::percentile(engine_us, 0.99);
  state.counters["nginx_p50_us"] = nginx_p50;
  state.counters["nginx_p99_us"] = bench::percentile(nginx_us, 0.99);
  state.counters["p50_ratio"] = engine_p50 / nginx_p50;
}
BENCHMARK(BM_HostLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineLoad(benchmark::State& state) {
  Engine e;
  if (!e.ready) return state.SkipWithError("the engine didn't start");
  EngineProcess& engine = *e.process;
  std::vector<std::unique_ptr<WebSocketClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(engine.open_websocket("api/events"));
    if (!streams.back()->read_text()) return state.SkipWithError("an event stream didn't say hello");
  }
  auto nginx = nginx_like(e, "api/host");
  if (!nginx) return state.SkipWithError("nginx didn't start (bench/setup.sh)");
  std::atomic<int> errors{0}, reconnects{0}, nginx_errors{0}, nginx_reconnects{0};
  const Target host = e.target("api/host"), reference{nginx->port(), "", "api/host"};
  load_round(host, kClients * 4, errors, reconnects);  // warm-up: connections, allocator arenas
  load_round(reference, kClients * 4, nginx_errors, nginx_reconnects);
  const long rss_start = rss_kib(engine.pid());
  double engine_s = 0, nginx_s = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      engine_s += load_round(host, kRequests, errors, reconnects);
      nginx_s += load_round(reference, kRequests, nginx_errors, nginx_reconnects);
    }
  }
  const long rss_end = rss_kib(engine.pid());
  int streams_alive = 0;
  for (auto& s : streams) {
    // A closed stream ends the read at once; an open one has nothing to say.
    s->read_text(std::chrono::milliseconds(100));
    if (s->timed_out) ++streams_alive;
  }
  const double rounds = 2.0 * static_cast<double>(state.iterations());
  state.counters["requests_per_s"] = rounds * kRequests / engine_s;
  state.counters["nginx_requests_per_s"] = rounds * kRequests / nginx_s;
  state.counters["throughput_ratio"] = nginx_s / engine_s;
  state.counters["errors"] = errors.load() + nginx_errors.load();
  state.counters["lost_connections"] = reconnects.load();
  state.counters["streams_open"] = streams_alive;
  state.counters["rss_start_kib"] = static_cast<double>(rss_start);
  state.counters["rss_end_kib"] = static_cast<double>(rss_end);
}
BENCHMARK(BM_EngineLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET api/vms with state.range(0) machines, engine against nginx sending the same body.
void BM_VmList(benchmark::State& state) {
  Engine e(static_cast<int>(state.range(0)));
  if (!e.ready) return state.SkipWithError("the engine didn't start");
  auto nginx = nginx_like(e, "api/vms");
  if (!nginx) return state.SkipWithError("nginx didn't start (bench/setup.sh)");
  const int samples = state.range(0) >= 1000 ? 1000 : kSamples;
  std::vector<double> engine_us, nginx_us;
  double engine_cpu = 0, nginx_cpu = 0;
  std::string body;
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      double t0 = bench::cpu_seconds(e.process->pid());
      auto a = latencies(e.target("api/vms"), samples / 4, round == 0 ? &body : nullptr);
      engine_cpu += bench::cpu_seconds(e.process->pid()) - t0;
      t0 = bench::cpu_seconds(nginx->pid(), true);
      auto b = latencies({nginx->port(), "", "api/vms"}, samples / 4);
      nginx_cpu += bench::cpu_seconds(nginx->pid(), true) - t0;
      engine_us.insert(engine_us.end(), a.begin(), a.end());
      nginx_us.insert(nginx_us.end(), b.begin(), b.end());
    }
  }
  const double engine_p50 = bench::percentile(engine_us, 0.5), nginx_p50 = bench::percentile(nginx_us, 0.5);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["engine_p50_us"] = engine_p50;
  state.counters["nginx_p50_us"] = nginx_p50;
  state.counters["p50_ratio"] = engine_p50 / nginx_p50;
  // Server processor time per request (the warm-up requests included on both sides).
  state.counters["engine_cpu_us"] = 1e6 * engine_cpu / (engine_us.size() + 800);
  state.counters["nginx_cpu_us"] = 1e6 * nginx_cpu / (nginx_us.size() + 800);
}
BENCHMARK(BM_VmList)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
