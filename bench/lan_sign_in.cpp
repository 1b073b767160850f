// Remote sign-in costs: one password check (scrypt N 2^15, r 8, p 1: meant to take
// 50-250 ms here), and the loopback GET api/host latency (p50, p99) while 100 devices
// send wrong passwords at once, against the same requests with nothing else going on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../tests/daemon/lan/lan_client.hpp"
#include "settings/lan_password.hpp"

namespace {
using namespace cvtest;

void BM_SignInCheck(benchmark::State& state) {
  const auto hash = cvd::hash_lan_password("the right password").value();
  for (auto _ : state) benchmark::DoNotOptimize(cvd::lan_password_matches("a wrong password", hash));
}
BENCHMARK(BM_SignInCheck)->Unit(benchmark::kMillisecond)->Iterations(20);

std::vector<double> host_latencies_ms(EngineProcess& engine, int count, const std::atomic<bool>* until_done = nullptr) {
  HttpConnection conn(engine.port(), engine.token());
  std::vector<double> ms;
  for (int i = 0; i < count || (until_done && !*until_done); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    conn.send("GET", "api/host");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);  // a steady trickle, like the application's polling
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

void BM_HostDuringParallelSignIns(benchmark::State& state) {
  EngineRoot root;
  EngineProcess engine(root);
  const std::uint16_t port = free_port();
  if (!engine.wait_ready() || enable_remote_access(engine, "the right password", port).status != 200) {
    state.SkipWithError("remote access didn't start");
    return;
  }
  for (auto _ : state) {
    const auto idle = host_latencies_ms(engine, 300);
    // 100 devices (each its own loopback address, so the per-device limit lets each
    // run its five checks) with a wrong password each, all at once.
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < 100; ++d) {
      devices.emplace_back([&, d] {
        HttpsConnection device(port);
        device.source_address = "127.0.0." + std::to_string(2 + d);
        for (int i = 0; i < 5; ++i) {
          if (device.sign_in("a wrong password").status == 401) ++checked;
        }
      });
    }
    std::thread watcher([&] {
      for (auto& t : devices) t.join();
      done = true;
    });
    const auto busy = host_latencies_ms(engine, 300, &done);
    watcher.join();
    state.counters["idle_p50_ms"] = percentile(idle, 0.50);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["busy_p50_ms"] = percentile(busy, 0.50);
    state.counters["busy_p99_ms"] = percentile(busy, 0.99);
    state.counters["p99_ratio"] = percentile(busy, 0.99) / std::max(percentile(idle, 0.99), 1e-3);
    state.counters["checks_run"] = checked.load();
  }
}
BENCHMARK(BM_HostDuringParallelSignIns)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
