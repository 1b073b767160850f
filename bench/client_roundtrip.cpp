// Round trip of GET api/host through EngineClient against a bare curl easy
// handle reusing its connection, to the same engine in the same run.
// The client should cost no more than 1.2x the bare handle. The same bare handle
// against nginx serving the engine's body (bench/setup.sh installs it) shows the
// engine's own share: goal ≤ 1.5 × nginx.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/client/engine_client.hpp"
#include "engine/records/handoff.hpp"
#include "reference_servers.hpp"

// Times one small GET against a single engine process that the benchmarks share. The first
// benchmark to ask for the engine starts it in a temporary folder of its own; it is stopped, and
// the folder removed, when the program exits. An empty url means the start failed, so each
// benchmark checks it before timing and skips with an error. Two of the benchmarks run the same
// curl loop and differ only in the server that answers.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Engine {
  fs::path root;
  pid_t pid = -1;
  std::string url, token;

  Engine() {
    // mkdtemp replaces the six X's in place, so it needs a writable string rather than a constant
    // path.
    std::string tmpl = (fs::temp_directory_path() / "corrivan-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (const char* d : {"home", "config", "data", "cache", "state"}) fs::create_directories(root / d);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("CORRIVAN_RUN_DIR", (root / "run").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string program = CORRIVAN_BIN_DIR "/corrivan-engine";
    char a0[] = "corrivan-engine", a1[] = "--background";
    char* argv[] = {a0, a1, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is opened on the log first and then copied to 2, so both outputs share one file
    // offset and don't overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, (root / "engine.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // On failure pid goes back to -1, which skips both the wait below and the kill in the
    // destructor.
    if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Up to 200 tries 50 ms apart, so about 10 s. Until the file exists the stream yields no text
    // and the loop sleeps; a record counts only if it names the pid started here.
    for (int i = 0; i < 200 && pid > 0; ++i) {
      std::ifstream in(root / "run" / "engine.json");
      std::stringstream s;
      s << in.rdbuf();
      auto h = cv::handoff_from_text(s.str());
      if (h.ok() && h.value().pid == pid) {
        url = h.value().url;
        token = h.value().token;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Engine() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The engine has been waited for by now, so it no longer writes in the folder. The error_code
    // form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_EngineClientGetHost(benchmark::State& state) {
  Engine& e = engine();
  if (e.url.empty()) return state.SkipWithError("the engine did not start");
  // Made outside the loop, so its construction isn't timed.
  cv::EngineClient client(e.url, e.token);
  for (auto _ : state) {
    auto r = cv::engine_send(client, "GET", "api/host");
    if (!r.ok()) return state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r.value().size());
  }
}
BENCHMARK(BM_EngineClientGetHost)->MinTime(2.0);

size_t keep(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  // curl takes any count other than the one it passed as a write error and ends the transfer.
  return s * n;
}

// One easy handle asking `url` again and again, as the engine client's agent does.
void bare_curl(benchmark::State& state, const std::string& url, const std::string& token) {
  CURL* h = curl_easy_init();
  // curl keeps a pointer to this list, not a copy, so it is freed only after the last request.
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  for (auto _ : state) {
    // The callback appends, so without this each round would add to the previous body.
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("curl failed");
      // Leaves the loop rather than the function, so that the list and the handle are still freed.
      break;
    }
    benchmark::DoNotOptimize(body.size());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_BareCurlGetHost(benchmark::State& state) {
  Engine& e = engine();
  if (e.url.empty()) return state.SkipWithError("the engine did not start");
  // Joined without a slash, so the engine's url has to end in one.
  bare_curl(state, e.url + "api/host", e.token);
}
BENCHMARK(BM_BareCurlGetHost)->MinTime(2.0);

void BM_BareCurlGetHostFromNginx(benchmark::State& state) {
  Engine& e = engine();
  if (e.url.empty()) return state.SkipWithError("the engine did not start");
  cv::EngineClient client(e.url, e.token);
  // Fetched once, before the timed loop, so nginx serves the same bytes.
  auto body = cv::engine_send(client, "GET", "api/host");
  if (!body.ok()) return state.SkipWithError(body.error().message.c_str());
  bench::Nginx nginx(e.root / "nginx", {{"api/host", body.value()}});
  if (!nginx.ok()) return state.SkipWithError("nginx didn't start (bench/setup.sh)");
  // The token goes along here too, so both bare runs send the same Authorization header.
  bare_curl(state, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/api/host", e.token);
}
BENCHMARK(BM_BareCurlGetHostFromNginx)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
