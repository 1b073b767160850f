// Remote sign-in costs, run in a network of the benchmark's own (other devices'
// addresses are taken there, as the tests do):
// - one password check (scrypt N 2^15, r 8, p 1: meant to take 50-250 ms here);
// - the loopback GET api/host latency (p50, p99) while 100 devices send wrong passwords
//   at once, against the same requests with nothing else going on;
// - how long the right password from a device that hasn't failed takes, with nothing
//   else going on and during a flood of wrong passwords from 80 devices (unpaced), in
//   turns within one run. The flood is measured once every flooding device has failed
//   (a device's first attempt is checked like anyone's, once an hour), and separately
//   how long that first wave took;
// - how long the right password takes from the other devices of a /64 in which one
//   device guesses without pause (the one that signed in before, and fresh addresses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../tests/daemon/lan/lan_client.hpp"
#include "../tests/daemon/lan/private_network.hpp"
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

std::string device(int group, int n) { return "10.77." + std::to_string(group) + "." + std::to_string(n); }

void BM_HostDuringParallelSignIns(benchmark::State& state) {
  if (const auto& why = enter_private_network(); !why.empty()) return state.SkipWithError(why.c_str());
  RemoteEngine r;
  if (!r.start()) return state.SkipWithError("remote access didn't start");
  for (auto _ : state) {
    const auto idle = host_latencies_ms(r.engine, 300);
    // 100 devices, each its own address, with five wrong passwords each, all at once.
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> devices;
    for (int d = 1; d <= 100; ++d) {
      devices.emplace_back([&, d] {
        HttpsConnection c(r.port);
        c.source_address = device(1, d);
        for (int i = 0; i < 5; ++i) {
          if (c.sign_in("a wrong password").status == 401) ++checked;
        }
      });
    }
    std::thread watcher([&] {
      for (auto& t : devices) t.join();
      done = true;
    });
    const auto busy = host_latencies_ms(r.engine, 300, &done);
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

void BM_RightSignInDuringAFlood(benchmark::State& state) {
  if (const auto& why = enter_private_network(); !why.empty()) return state.SkipWithError(why.c_str());
  RemoteEngine r;
  if (!r.start()) return state.SkipWithError("remote access didn't start");
  constexpr int kRounds = 3, kSignIns = 5, kFlooders = 80;
  int next_device = 0;
  int refused = 0;
  // The time of one right sign-in from a device new to the engine, into `into`.
  auto right_sign_in = [&](std::vector<double>& into) {
    HttpsConnection c(r.port);
    c.source_address = device(200, ++next_device);
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned status = c.sign_in(r.password).status;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (status == 200) {
      into.push_back(ms);
    } else {
      ++refused;
    }
  };
  for (auto _ : state) {
    std::vector<double> quiet, flooded, first_wave_s;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kSignIns; ++i) right_sign_in(quiet);
      // New addresses each round: each round's flood starts with its first wave.
      std::vector<std::string> sources;
      for (int d = 1; d <= kFlooders; ++d) sources.push_back(device(10 + round, d));
      const auto t0 = std::chrono::steady_clock::now();
      SignInFlood flood(r.port, sources);
      if (!wait_until([&] { return flood.devices_failed() == sources.size(); }, 300s)) {
        return state.SkipWithError("the flood's devices didn't all fail");
      }
      first_wave_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      for (int i = 0; i < kSignIns; ++i) right_sign_in(flooded);
      flood.stop();
    }
    std::sort(quiet.begin(), quiet.end());
    std::sort(flooded.begin(), flooded.end());
    std::sort(first_wave_s.begin(), first_wave_s.end());
    state.counters["quiet_p50_ms"] = percentile(quiet, 0.5);
    state.counters["quiet_max_ms"] = quiet.empty() ? 0 : quiet.back();
    state.counters["flood_p50_ms"] = percentile(flooded, 0.5);
    state.counters["flood_max_ms"] = flooded.empty() ? 0 : flooded.back();
    state.counters["first_wave_s"] = percentile(first_wave_s, 0.5);
    state.counters["refused"] = refused;
  }
}
BENCHMARK(BM_RightSignInDuringAFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

// A device of the home network's IPv6 /64 sends wrong passwords without pause; how long
// the right password takes from the others of the /64: one that signed in before (its
// device cookie) and fresh addresses, ten of each, once the guesser is being refused.
void BM_RightSignInBesideAGuesserInTheSlash64(benchmark::State& state) {
  if (const auto& why = enter_private_network(); !why.empty()) return state.SkipWithError(why.c_str());
  RemoteEngine r;
  if (!r.start()) return state.SkipWithError("remote access didn't start");
  const std::string prefix = "fd00:77:0:9::";
  HttpsConnection known(r.port);
  known.source_address = prefix + "200";
  if (known.sign_in(r.password).status != 200) return state.SkipWithError("the first sign-in failed");
  int refused = 0, next = 0x300;
  auto timed = [&](const std::string& source, const std::string& device_cookie, std::vector<double>& into) {
    HttpsConnection c(r.port);
    c.source_address = source;
    c.device_cookie = device_cookie;
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned status = c.sign_in(r.password).status;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (status == 200) into.push_back(ms);
    else ++refused;
  };
  for (auto _ : state) {
    SignInFlood guesser(r.port, {prefix + "100"});
    if (!wait_until([&] { return guesser.refused() > 0; }, 120s)) return state.SkipWithError("the guesser wasn't refused");
    std::vector<double> returning, fresh;
    for (int i = 0; i < 10; ++i) {
      timed(prefix + "200", known.device_cookie, returning);
      char host[16];
      std::snprintf(host, sizeof host, "%x", static_cast<unsigned>(next++));
      timed(prefix + host, "", fresh);
    }
    guesser.stop();
    std::sort(returning.begin(), returning.end());
    std::sort(fresh.begin(), fresh.end());
    state.counters["returning_p50_ms"] = percentile(returning, 0.5);
    state.counters["returning_max_ms"] = returning.empty() ? 0 : returning.back();
    state.counters["fresh_p50_ms"] = percentile(fresh, 0.5);
    state.counters["fresh_max_ms"] = fresh.empty() ? 0 : fresh.back();
    state.counters["guesses_checked"] = static_cast<double>(guesser.wrong());
    state.counters["refused"] = refused;
  }
}
BENCHMARK(BM_RightSignInBesideAGuesserInTheSlash64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a user namespace (when not root) needs a single thread.
  (void)enter_private_network();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
