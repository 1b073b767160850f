// The engine's cost per request, against nginx serving the same bodies (bench/setup.sh
// installs it and wrk; 2 worker processes, as the engine has 2 io threads). The clients
// are lighter than either server (a bare-socket client, bench/raw_http.hpp, and wrk), so
// the ratios are the servers' own; each figure comes with the server's processor time
// per request, and the two sides take turns within the run.
// - GET api/host on one keep-alive connection: p50 and p99 (goal: p50 ≤ 1.5 × nginx);
// - wrk, 50 keep-alive connections on 2 threads, GET api/host with 5 event streams open
//   on the engine: requests/s (goal ≥ 0.6 × nginx), errors, and the engine's resident
//   memory before and after;
// - GET api/vms with 100 and 1000 machines in the library: p50 (goal ≤ 3 × nginx
//   sending the same body).
// With CVBENCH_SERVER_CPUS and CVBENCH_CLIENT_CPUS (e.g. "0-1" and "2-3") the servers
// and the clients are pinned to those processors; unset, nothing is pinned (on a machine
// that others load, pinned processors can be the busiest ones).
#include <benchmark/benchmark.h>

#include <fstream>
#include <regex>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "raw_http.hpp"
#include "reference_servers.hpp"

namespace {
using namespace cvtest;

constexpr int kSamples = 5000;
constexpr int kStreams = 5;
constexpr int kRounds = 4;

const std::string& server_cpus() {
  static const std::string s = bench::cpus_from_env("CVBENCH_SERVER_CPUS", "");
  return s;
}
const std::string& client_cpus() {
  static const std::string s = bench::cpus_from_env("CVBENCH_CLIENT_CPUS", "");
  return s;
}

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

// A server, the path asked of it and the token (nginx ignores it); `tree` when its
// processor time is that of its worker processes too.
struct Target {
  std::uint16_t port;
  std::string token;
  std::string path;
  pid_t pid;
  bool tree;
  double cpu() const { return bench::cpu_seconds(pid, tree); }
};

// Latencies of one request after another on one keep-alive connection, in microseconds,
// and the server's processor seconds over them (after a warm-up); empty on a failure.
struct Sampled {
  std::vector<double> us;
  double server_cpu_s = 0;
  std::size_t body_bytes = 0;
};
Sampled sample(const Target& t, int count) {
  bench::RawHttp conn(t.port, t.path, t.token);
  for (int i = 0; i < 200; ++i)
    if (conn.get() != 200) return {};
  Sampled s;
  s.us.reserve(static_cast<std::size_t>(count));
  const double cpu0 = t.cpu();
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = conn.get();
    s.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (status != 200) return {};
  }
  s.server_cpu_s = t.cpu() - cpu0;
  s.body_bytes = conn.body_bytes();
  return s;
}

// Samples both servers in turns; counters for each and their ratios.
void compare(benchmark::State& state, const Target& engine, const Target& nginx, int samples) {
  std::vector<double> engine_us, nginx_us;
  double engine_cpu = 0, nginx_cpu = 0;
  std::size_t body = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Which side goes first alternates too.
      const bool engine_first = round % 2 == 0;
      Sampled a, b;
      if (engine_first) a = sample(engine, samples / kRounds);
      b = sample(nginx, samples / kRounds);
      if (!engine_first) a = sample(engine, samples / kRounds);
      if (a.us.empty() || b.us.empty()) return state.SkipWithError("a request failed");
      engine_us.insert(engine_us.end(), a.us.begin(), a.us.end());
      nginx_us.insert(nginx_us.end(), b.us.begin(), b.us.end());
      engine_cpu += a.server_cpu_s;
      nginx_cpu += b.server_cpu_s;
      body = a.body_bytes;
    }
  }
  const double engine_p50 = bench::percentile(engine_us, 0.5), nginx_p50 = bench::percentile(nginx_us, 0.5);
  const double engine_cpu_us = 1e6 * engine_cpu / static_cast<double>(engine_us.size());
  const double nginx_cpu_us = 1e6 * nginx_cpu / static_cast<double>(nginx_us.size());
  state.counters["body_bytes"] = static_cast<double>(body);
  state.counters["engine_p50_us"] = engine_p50;
  state.counters["engine_p99_us"] = bench::percentile(engine_us, 0.99);
  state.counters["nginx_p50_us"] = nginx_p50;
  state.counters["nginx_p99_us"] = bench::percentile(nginx_us, 0.99);
  state.counters["p50_ratio"] = engine_p50 / nginx_p50;
  state.counters["engine_cpu_us_per_req"] = engine_cpu_us;
  state.counters["nginx_cpu_us_per_req"] = nginx_cpu_us;
  state.counters["cpu_ratio"] = nginx_cpu_us > 0 ? engine_cpu_us / nginx_cpu_us : 0;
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
    if (ready) bench::pin(process->pid(), server_cpus());
  }
  Target target(const std::string& path) const { return {process->port(), process->token(), path, process->pid(), false}; }
  EngineRoot root;
  std::unique_ptr<EngineProcess> process;
  bool ready = false;
};

// nginx serving what the engine answers at `path`, byte for byte.
std::unique_ptr<bench::Nginx> nginx_like(Engine& e, const std::string& path) {
  auto r = e.process->get(path);
  if (r.status != 200 || r.body.empty()) return nullptr;
  auto n = std::make_unique<bench::Nginx>(e.root.path / "nginx", std::map<std::string, std::string>{{path, r.body}});
  if (!n->ok()) return nullptr;
  bench::pin_tree(n->pid(), server_cpus());
  return n;
}

Target nginx_target(const bench::Nginx& n, const std::string& path) { return {n.port(), "", path, n.pid(), true}; }

// GET api/host on one connection, engine against nginx in the same run.
void BM_HostLatency(benchmark::State& state) {
  Engine e;
  if (!e.ready) return state.SkipWithError("the engine didn't start");
  auto nginx = nginx_like(e, "api/host");
  if (!nginx) return state.SkipWithError("nginx didn't start (bench/setup.sh)");
  bench::pin_this_thread(client_cpus());
  compare(state, e.target("api/host"), nginx_target(*nginx, "api/host"), kSamples);
}
BENCHMARK(BM_HostLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One wrk run: requests per second, requests, errors (non-2xx replies and socket errors).
struct WrkRun {
  double requests_per_s = 0;
  double requests = 0;
  double errors = 0;
  bool ok = false;
};
WrkRun wrk(const Target& t, const fs::path& dir) {
  std::vector<std::string> args;
  if (!client_cpus().empty()) args = {"taskset", "-c", client_cpus()};
  for (const char* a : {"wrk", "-t2", "-c50", "-d4s", "--latency"}) args.push_back(a);
  if (!t.token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + t.token});
  args.push_back("http://127.0.0.1:" + std::to_string(t.port) + "/" + t.path);
  const fs::path out = dir / "wrk.txt";
  const pid_t pid = bench::spawn(args, out);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return {};
  const std::string text = read_text_file(out);
  WrkRun r;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_s = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) r.errors += std::stod(m[1]);
  if (std::regex_search(text, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    for (int i = 1; i <= 4; ++i) r.errors += std::stod(m[i]);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.requests > 0;
  return r;
}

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
  if (run_quietly({"wrk", "--version"}) < 0) return state.SkipWithError("wrk isn't installed (bench/setup.sh)");
  const Target host = e.target("api/host"), reference = nginx_target(*nginx, "api/host");
  const fs::path dir = e.root.path;
  // Warm-up: connections, allocator arenas.
  wrk(host, dir);
  wrk(reference, dir);
  const long rss_start = rss_kib(engine.pid());
  double engine_rps = 0, nginx_rps = 0, engine_req = 0, nginx_req = 0, engine_cpu = 0, nginx_cpu = 0, errors = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round, ++rounds) {
      const bool engine_first = round % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool is_engine = (side == 0) == engine_first;
        const Target& t = is_engine ? host : reference;
        const double cpu0 = t.cpu();
        const WrkRun r = wrk(t, dir);
        if (!r.ok) return state.SkipWithError("wrk failed");
        (is_engine ? engine_cpu : nginx_cpu) += t.cpu() - cpu0;
        (is_engine ? engine_rps : nginx_rps) += r.requests_per_s;
        (is_engine ? engine_req : nginx_req) += r.requests;
        errors += r.errors;
      }
    }
  }
  const long rss_end = rss_kib(engine.pid());
  int streams_alive = 0;
  for (auto& s : streams) {
    // A closed stream ends the read at once; an open one has nothing to say.
    s->read_text(std::chrono::milliseconds(100));
    if (s->timed_out) ++streams_alive;
  }
  state.counters["requests_per_s"] = engine_rps / rounds;
  state.counters["nginx_requests_per_s"] = nginx_rps / rounds;
  state.counters["throughput_ratio"] = engine_rps / nginx_rps;
  state.counters["engine_cpu_us_per_req"] = 1e6 * engine_cpu / engine_req;
  state.counters["nginx_cpu_us_per_req"] = 1e6 * nginx_cpu / nginx_req;
  state.counters["cpu_ratio"] = (engine_cpu / engine_req) / (nginx_cpu / nginx_req);
  state.counters["errors"] = errors;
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
  bench::pin_this_thread(client_cpus());
  compare(state, e.target("api/vms"), nginx_target(*nginx, "api/vms"), state.range(0) >= 1000 ? 1000 : kSamples);
}
BENCHMARK(BM_VmList)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
