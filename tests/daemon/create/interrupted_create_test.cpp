// Creation and exported-folder imports cut off by the engine dying (SIGKILL at
// each named step, through CORRIVAN_TEST_KILL_AT) or stopping (SIGTERM while the
// job is held at a step, through CORRIVAN_TEST_HOLD_AT): the next engine lists no
// half-made machine, keeps no hidden folder, and the same name can be used again.

#include "daemon/create/create_fixture.hpp"

#include <set>

namespace cvtest {
namespace {

using nlohmann::json;

const char* const kEngineStopped = "Corrivan's engine stopped before this finished.";

class InterruptedCreate : public NewMachineTest {
 protected:
  void SetUp() override {
    images = root.home() / "images";
    make_qcow2(images / "cloud.qcow2", "64M");
    write_guest_bytes(images / "cloud.qcow2", "qcow2", 4096, 0x42);
    // An export as another computer would send it.
    exported = root.home() / "sent";
    make_qcow2(exported / "disk0.qcow2", "64M");
    json config = tiny_machine("Sent", "44444444-4444-4444-8444-444444444445");
    config["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}}};
    std::ofstream(exported / "corrivan-export.json")
        << json{{"format_version", 1}, {"name", "Sent"}, {"config", config},
                {"disks", {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"virtual_size", 64 << 20}}}}}.dump();
  }

  json create_request() const {
    json values = {{"image", (images / "cloud.qcow2").string()}, {"username", "tester"}, {"password", "s3cret words"},
                   {"ssh_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGvtestkey me@host\n"}, {"hostname", ""},
                   {"arch", "x86_64"}, {"ssh_forward", false}};
    return {{"template", "linux-cloud"}, {"name", "Made"}, {"values", values}, {"memory_mib", 256}, {"vcpus", 1},
            {"disk_gib", 0}};
  }
  json import_request() const { return {{"path", exported.string()}}; }

  void start_engine_with(const std::string& variable, const std::string& step) {
    EngineOptions options;
    options.env[variable] = step;
    engine = std::make_unique<EngineProcess>(root, options);
    ASSERT_TRUE(engine->wait_ready()) << engine->log();
  }

  std::set<std::string> machine_folders() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root.data_home() / "corrivan" / "vms", ec))
      names.insert(e.path().filename().string());
    return names;
  }
  std::set<std::string> listed_ids() {
    std::set<std::string> ids;
    for (const auto& vm : engine->get("api/vms").json()) ids.insert(vm.value("id", ""));
    return ids;
  }
  bool no_qemu_img_left() const {
    return wait_until([&] { return cvtest::pids_mentioning(root.path, "qemu-img").empty(); }, 10s);
  }
  void expect_newest_job_cut_off() {
    const json jobs = ok("GET", "api/jobs");
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().value("state", ""), "failed") << jobs.back().dump();
    EXPECT_EQ(jobs.back().value("message", ""), kEngineStopped) << jobs.back().dump();
  }

  fs::path images, exported;
};

struct CreateKill {
  const char* step;
  const char* path;  // api/vms or api/import/folder
  const char* id;    // the machine the job makes
  bool job = true;   // the job was made before the step (an import makes its folder first)
};

void PrintTo(const CreateKill& k, std::ostream* os) { *os << k.path << ", killed at " << k.step; }

class CreateKilled : public InterruptedCreate, public ::testing::WithParamInterface<CreateKill> {};

TEST_P(CreateKilled, LeavesNoHiddenFolderAndTheNameCanBeUsedAgain) {
  const CreateKill& k = GetParam();
  const bool create = std::string(k.path) == "api/vms";
  const json body = create ? create_request() : import_request();
  start_engine_with("CORRIVAN_TEST_KILL_AT", k.step);
  // The engine may die before its reply goes out.
  const auto started = call("POST", k.path, body);
  if (started.status != 0) {
    ASSERT_EQ(started.status, 200u) << started.body;
  }
  ASSERT_EQ(engine->wait_exit(120s), 128 + SIGKILL) << "the engine didn't reach " << k.step << "\n" << engine->log();
  // The copy it ran died with it, rather than finishing a folder nobody lists.
  EXPECT_TRUE(no_qemu_img_left());

  start_engine();
  EXPECT_EQ(machine_folders(), std::set<std::string>{}) << "a half-made machine folder stayed";
  EXPECT_EQ(listed_ids(), std::set<std::string>{});
  if (k.job) expect_newest_job_cut_off();

  // "There's already a folder" would be the old answer here.
  const json again = run_job("POST", k.path, body);
  ASSERT_EQ(again.value("state", ""), "done") << again.dump();
  EXPECT_EQ(again["result"]["id"], k.id);
  EXPECT_EQ(listed_ids(), std::set<std::string>{k.id});
  EXPECT_EQ(machine_folders(), std::set<std::string>{k.id});
  if (create) {
    const std::string disk = stored(k.id)["disks"][0].value("file", "");
    EXPECT_TRUE(guest_bytes_are(disk, "qcow2", 4096, 0x42));
  }
  start_and_stop(k.id);
}

INSTANTIATE_TEST_SUITE_P(EachStep, CreateKilled,
                         ::testing::Values(CreateKill{"create:folder-made", "api/vms", "made"},
                                           CreateKill{"import:folder-made", "api/import/folder", "sent", false},
                                           CreateKill{"create:copying", "api/vms", "made"},
                                           CreateKill{"create:files-made", "api/vms", "made"},
                                           CreateKill{"import:copying", "api/import/folder", "sent"},
                                           CreateKill{"import:files-made", "api/import/folder", "sent"}),
                         [](const ::testing::TestParamInfo<CreateKill>& info) {
                           std::string name = info.param.step;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The imports that register a machine at once, killed once its folder is made: the
// next engine keeps no folder of it, and the same import gets the same id.
TEST_F(InterruptedCreate, AnImportKilledBeforeItsMachineIsRegisteredLeavesNoFolder) {
  json config = tiny_machine("Typed", "");
  config.erase("uuid");
  const json body = {{"config", config}};
  start_engine_with("CORRIVAN_TEST_KILL_AT", "import:folder-made");
  const auto started = call("POST", "api/vms/import-config", body);
  EXPECT_EQ(started.status, 0u) << "answered before the kill: " << started.body;
  ASSERT_EQ(engine->wait_exit(60s), 128 + SIGKILL) << engine->log();
  start_engine();
  EXPECT_EQ(machine_folders(), std::set<std::string>{}) << "a folder that isn't a machine stayed";
  EXPECT_EQ(ok("POST", "api/vms/import-config", body).value("id", ""), "typed");
  EXPECT_EQ(machine_folders(), std::set<std::string>{"typed"});
}

TEST_F(InterruptedCreate, AnEngineStoppingMidCopyRecordsTheJobAsFailedAndRemovesItsFolder) {
  const std::pair<std::string, std::string> held[] = {{"create:copying", "api/vms"},
                                                       {"import:copying", "api/import/folder"}};
  for (const auto& at : held) {
    const std::string step = at.first, path = at.second;
    SCOPED_TRACE(step);
    start_engine_with("CORRIVAN_TEST_HOLD_AT", step);
    const json job = ok("POST", path, path == "api/vms" ? create_request() : import_request());
    ASSERT_TRUE(wait_until([&] { return engine->log().find("job held at " + step) != std::string::npos; }, 120s))
        << engine->log();
    engine->signal(SIGTERM);
    ASSERT_EQ(engine->wait_exit(60s), 0) << engine->log();
    EXPECT_EQ(machine_folders(), std::set<std::string>{});
    start_engine();
    const json ended = ok("GET", "api/jobs/" + job.value("id", ""));
    EXPECT_EQ(ended.value("state", ""), "failed") << ended.dump();
    EXPECT_EQ(ended.value("message", ""), kEngineStopped) << ended.dump();
    EXPECT_EQ(listed_ids(), std::set<std::string>{});
    engine.reset();
  }
}

}  // namespace
}  // namespace cvtest
