// Long jobs beside short requests: jobs copying for as long as they like (four clones,
// held mid-copy) take none of the threads requests wait for. A log tail, a preview and
// another clone are answered meanwhile; the fifth clone waits its turn as `queued`.

#include "daemon/storage/storage_fixture.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

class LongJobs : public StorageTest {};

TEST_F(LongJobs, ClonesCopyingHoldNoThreadARequestNeeds) {
  constexpr int kMachines = 5;
  for (int i = 1; i <= kMachines; ++i) {
    const std::string id = "box" + std::to_string(i);
    make_qcow2(vm_dir(id) / "disk0.qcow2", "64M");
    write_machine(root, id,
                  machine_with_disk("Box " + std::to_string(i),
                                    "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9a0" + std::to_string(i), vm_dir(id) / "disk0.qcow2"));
  }
  EngineOptions options;
  options.env["CORRIVAN_TEST_HOLD_AT"] = "clone:copying";
  engine = std::make_unique<EngineProcess>(root, options);
  ASSERT_TRUE(engine->wait_ready()) << engine->log();
  // The log shows every job that reached its copy; four of them, each holding a job thread.
  auto held = [&] {
    const std::string log = engine->log();
    std::size_t n = 0;
    for (auto at = log.find("job held at clone:copying"); at != std::string::npos;
         at = log.find("job held at clone:copying", at + 1))
      ++n;
    return n;
  };
  std::vector<std::string> jobs;
  for (int i = 1; i < kMachines; ++i) {
    jobs.push_back(ok("POST", "api/vms/box" + std::to_string(i) + "/clone", {{"name", "Copy"}, {"link", false}})
                       .value("id", ""));
  }
  ASSERT_TRUE(wait_until([&] { return held() == 4; }, 120s)) << engine->log();

  HttpConnection other(engine->port(), engine->token());
  other.set_deadline(60s);
  EXPECT_EQ(other.send("GET", "api/vms/box5/log?tail=10").status, 200u) << "the log tail waited";
  const json preview = {{"template", "custom"}, {"name", "Preview"}, {"values", {{"iso", ""}, {"uefi", false}, {"machine", "q35"}}},
                        {"memory_mib", 256}, {"vcpus", 1}, {"disk_gib", 1}};
  const auto previewed = other.send("POST", "api/vms/preview", preview.dump());
  EXPECT_EQ(previewed.status, 200u) << "the preview waited: " << previewed.body;
  const auto fifth = other.send("POST", "api/vms/box5/clone", json{{"name", "Copy"}, {"link", false}}.dump());
  ASSERT_EQ(fifth.status, 200u) << "the fifth clone waited: " << fifth.body;
  EXPECT_EQ(fifth.json().value("state", ""), "queued");
  jobs.push_back(fifth.json().value("id", ""));

  for (const auto& id : jobs) ok("POST", "api/jobs/" + id + "/cancel");
  for (const auto& id : jobs) {
    const auto ended = wait_job_finished(*engine, id, 120s);
    ASSERT_TRUE(ended) << id;
    EXPECT_EQ(ended->value("state", ""), "cancelled") << ended->dump();
  }
}

}  // namespace
}  // namespace cvtest
