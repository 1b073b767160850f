// Importing a machine whose name the library already holds many times: the exported
// folder "Imp" imported into a library of "Imp", "Imp 2" … "Imp N", so the import looks
// for the first free name past N of them. The figure is the time to the request's reply
// (the job's copy has nothing to copy), for libraries of 100 and 1,000 machines.
#include <benchmark/benchmark.h>

#include "../tests/daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void BM_ImportOfATakenName(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  EngineRoot root;
  for (int i = 1; i <= held; ++i) {
    const std::string name = i == 1 ? "Imp" : "Imp " + std::to_string(i);
    write_machine(root, "imp-" + std::to_string(i), tiny_machine(name, ""));
  }
  const fs::path exported = root.home() / "sent";
  fs::create_directories(exported);
  std::ofstream(exported / "corrivan-export.json")
      << json{{"format_version", 1}, {"name", "Imp"}, {"config", tiny_machine("Imp", "")}, {"disks", json::array()}}.dump();
  EngineProcess engine(root);
  if (!engine.wait_ready(120s)) return state.SkipWithError("engine did not start");
  const std::string body = json{{"path", exported.string()}}.dump();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto reply = engine.post("api/import/folder", body);
    const auto t1 = Clock::now();
    const auto done = reply.status == 200 ? wait_job_finished(engine, reply.json().value("id", ""), 120s) : std::nullopt;
    if (!done || done->value("state", "") != "done") return state.SkipWithError(reply.body.c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The library keeps its size: the import goes again.
    engine.del("api/vms/" + (*done)["result"].value("id", "") + "?files=delete");
  }
}
BENCHMARK(BM_ImportOfATakenName)->Arg(100)->Arg(1000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
