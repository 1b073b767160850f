// The image library against the tools people would otherwise use, in the same run:
//  - a 512 MiB URL download through the real engine from a loopback file server,
//    against `curl -o` of the same file from the same server (and the engine once
//    more with a SHA-256 to check, as catalogue downloads do);
//  - a scan of a 10,000-file tree through the engine, against
//    `find <root> -maxdepth 6 -type f -printf '%s %p\n'`.
// Times run from the request to the job's final event.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>

#include "../tests/daemon/engine_fixture.hpp"
#include "../tests/daemon/images/file_server.hpp"
#include "images/checksums.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDownloadBytes = 512LL * 1024 * 1024;
constexpr int kScanFiles = 10000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a program with stdout to `out`, waiting for it; its exit status.
int run_program(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows api/events; waits for the final state of one job.
class JobEnds {
 public:
  explicit JobEnds(EngineProcess& engine) : ws_(engine.open_websocket("api/events")) {
    ws_->read_text(10s);  // hello
  }
  json wait(const std::string& id) {
    for (;;) {
      auto text = ws_->read_text(600s);
      if (!text) return {};
      json m = json::parse(*text, nullptr, false);
      if (m.value("type", "") != "job" || m["job"].value("id", "") != id) continue;
      const std::string state = m["job"].value("state", "");
      if (state == "done" || state == "failed" || state == "cancelled") return m["job"];
    }
  }

 private:
  std::unique_ptr<WebSocketClient> ws_;
};

std::string make_download_file(const fs::path& path, std::string* sha256) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  cvd::RunningDigest digest(cvd::DigestKind::Sha256);
  for (std::int64_t done = 0; done < kDownloadBytes; done += 1 << 20) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    digest.update(block.data(), 1 << 20);
  }
  *sha256 = digest.hex_final();
  return path.string();
}

void BM_Download512MiB(benchmark::State& state) {
  EngineRoot root;
  std::string sha256;
  ServedFile file;
  file.disk_file = make_download_file(root.path / "served.img", &sha256);
  FileServer server;
  server.serve("/big.img", file);
  const json catalog = json::array({{{"id", "big"}, {"label", "Big image"}, {"kind", "disk"},
                                     {"url", server.url("/big.img")}, {"sha256", sha256}}});
  std::ofstream(root.path / "catalog.json") << catalog.dump();
  EngineOptions options;
  options.env["CORRIVAN_CATALOG"] = (root.path / "catalog.json").string();
  EngineProcess engine(root, options);
  if (!engine.wait_ready()) return state.SkipWithError("the engine didn't start");
  JobEnds ends(engine);
  const fs::path images = root.data_home() / "corrivan" / "images";

  double engine_s = 0, curl_s = 0, curl_synced_s = 0, checked_s = 0;
  int runs = 0;
  for (auto _ : state) {
    // The engine, as a URL download (no checksum).
    auto t0 = Clock::now();
    json job = engine.post("api/images/download", json{{"url", server.url("/big.img")}, {"filename", "big.img"}}.dump()).json();
    json end = ends.wait(job.value("id", ""));
    const double e = seconds_since(t0);
    if (end.value("state", "") != "done") return state.SkipWithError(("URL download: " + end.dump()).c_str());
    fs::remove(images / "big.img");

    // curl -o of the same file from the same server.
    t0 = Clock::now();
    const int rc = run_program({"curl", "-s", "-o", (root.path / "curl.img").string(), server.url("/big.img")});
    const double c = seconds_since(t0);
    if (rc != 0) return state.SkipWithError("curl failed");
    // The engine makes its file durable before it names it; curl doesn't. The same again
    // with the file flushed to disk, for the like-for-like figure.
    fs::remove(root.path / "curl.img");
    t0 = Clock::now();
    run_program({"curl", "-s", "-o", (root.path / "curl.img").string(), server.url("/big.img")});
    run_program({"sync", (root.path / "curl.img").string()});
    const double cs = seconds_since(t0);
    fs::remove(root.path / "curl.img");

    // The engine again, hashing as the bytes arrive and checking at the end.
    t0 = Clock::now();
    job = engine.post("api/images/download", R"({"catalog_id":"big"})").json();
    end = ends.wait(job.value("id", ""));
    const double k = seconds_since(t0);
    if (end.value("state", "") != "done") return state.SkipWithError(("checked download: " + end.dump()).c_str());
    fs::remove(images / "big.img");
    fs::remove(images / ".meta.json");

    state.SetIterationTime(e);
    engine_s += e;
    curl_s += c;
    curl_synced_s += cs;
    checked_s += k;
    ++runs;
  }
  const double mib = static_cast<double>(kDownloadBytes) / (1024 * 1024);
  state.counters["engine_MiB_per_s"] = mib * runs / engine_s;
  state.counters["curl_MiB_per_s"] = mib * runs / curl_s;
  state.counters["checked_MiB_per_s"] = mib * runs / checked_s;
  state.counters["engine_vs_curl"] = curl_s / engine_s;           // >= 0.9 is the target
  state.counters["checked_vs_curl"] = curl_s / checked_s;
  state.counters["curl_synced_MiB_per_s"] = mib * runs / curl_synced_s;
  state.counters["engine_vs_curl_synced"] = curl_synced_s / engine_s;
}
BENCHMARK(BM_Download512MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 10,000 files in folders up to six levels deep: half images, half other files.
void make_scan_tree(const fs::path& base) {
  int made = 0;
  for (int a = 0; made < kScanFiles; ++a) {
    fs::path dir = base / ("a" + std::to_string(a));
    for (int depth = 0; depth < 5 && made < kScanFiles; ++depth) {
      dir /= "d" + std::to_string(depth);
      fs::create_directories(dir);
      for (int f = 0; f < 40 && made < kScanFiles; ++f, ++made) {
        const char* ext = (f % 4 == 0) ? ".iso" : (f % 4 == 1) ? ".qcow2" : (f % 4 == 2) ? ".txt" : ".log";
        std::ofstream(dir / ("file-" + std::to_string(f) + ext)) << "x";
      }
    }
  }
}

void BM_Scan10000Files(benchmark::State& state) {
  EngineRoot root;
  const fs::path tree = root.path / "tree";
  make_scan_tree(tree);
  EngineProcess engine(root);
  if (!engine.wait_ready()) return state.SkipWithError("the engine didn't start");
  JobEnds ends(engine);
  const std::string body = json{{"roots", {tree.string()}}, {"limit_s", 120}}.dump();
  // Warm the page cache for both alike.
  run_program({"find", tree.string(), "-maxdepth", "6", "-type", "f", "-printf", "%s %p\n"});

  double engine_s = 0, find_s = 0, walk_s = 0, reply_s = 0;
  int runs = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    json job = engine.post("api/images/scan", body).json();
    reply_s += seconds_since(t0);
    json end = ends.wait(job.value("id", ""));
    const double e = seconds_since(t0);
    if (end.value("state", "") != "done") return state.SkipWithError(("scan: " + end.dump()).c_str());
    found = end["result"]["found"].size();
    walk_s += end["result"].value("elapsed_ms", 0) / 1000.0;

    t0 = Clock::now();
    run_program({"find", tree.string(), "-maxdepth", "6", "-type", "f", "-printf", "%s %p\n"},
                (root.path / "find.out").string());
    const double f = seconds_since(t0);

    state.SetIterationTime(e);
    engine_s += e;
    find_s += f;
    ++runs;
  }
  state.counters["engine_ms"] = 1000 * engine_s / runs;
  state.counters["walk_ms"] = 1000 * walk_s / runs;
  state.counters["reply_ms"] = 1000 * reply_s / runs;
  state.counters["find_ms"] = 1000 * find_s / runs;
  state.counters["engine_vs_find"] = engine_s / find_s;  // <= 1.5 is the target
  state.counters["images_found"] = static_cast<double>(found);
}
BENCHMARK(BM_Scan10000Files)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
