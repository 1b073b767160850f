// The machine library as the engine loads it: what it skips, and what it writes back.

#include "vm_test_support.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

fs::path config_of(const EngineRoot& root, const std::string& id) {
  return root.data_home() / "corrivan" / "vms" / id / "config.json";
}

void write_raw_machine(const EngineRoot& root, const std::string& id, const std::string& text) {
  fs::create_directories(config_of(root, id).parent_path());
  std::ofstream(config_of(root, id), std::ios::binary) << text;
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(MachineLibrary, ConfigsTooLargeOrTooDeepAreSkippedAndTheRestServed) {
  EngineRoot root;
  write_machine(root, "fine", tiny_machine("Fine", "5d2a9c1e-0b7f-4e3a-8c6d-1f2e3a4b5c01"));
  // The application reads 127 levels: the config object and 126 inside pass.
  write_raw_machine(root, "deep-enough",
                    R"({"name":"Deep enough","uuid":"5d2a9c1e-0b7f-4e3a-8c6d-1f2e3a4b5c02","x":)" + nested(126) + "}");
  write_raw_machine(root, "too-deep",
                    R"({"name":"Too deep","uuid":"5d2a9c1e-0b7f-4e3a-8c6d-1f2e3a4b5c03","x":)" + nested(127) + "}");
  // 200 KB nested 100,000 deep, with and without a uuid to write back.
  write_raw_machine(root, "abyss", R"({"name":"Abyss","uuid":"5d2a9c1e-0b7f-4e3a-8c6d-1f2e3a4b5c04","x":)" +
                                       nested(100000) + "}");
  const std::string abyss_no_uuid = R"({"name":"Abyss","x":)" + nested(100000) + "}";
  write_raw_machine(root, "abyss-no-uuid", abyss_no_uuid);
  write_raw_machine(root, "huge", R"({"name":"Huge","pad":")" + std::string(1024 * 1024, 'a') + R"("})");

  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  std::vector<std::string> ids;
  for (const auto& vm : engine.get("api/vms").json()) ids.push_back(vm.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"deep-enough", "fine"}));
  const std::string log = engine.log();
  for (const char* id : {"too-deep", "abyss", "abyss-no-uuid", "huge"})
    EXPECT_NE(log.find(std::string("skipping ") + id + ":"), std::string::npos) << id;
  EXPECT_EQ(read_text_file(config_of(root, "abyss-no-uuid")), abyss_no_uuid) << "a skipped file is left alone";
  EXPECT_EQ(engine.get("api/vms/deep-enough").json()["config"]["x"], json::parse(nested(126)));
}

TEST(MachineLibrary, AUuidIsAddedWithoutRewritingTheRest) {
  EngineRoot root;
  struct Case {
    const char* id;
    std::string text;
  } cases[] = {
      {"spaced", "\n{\n    \"name\":   \"Hand made\",\n    \"memory_mib\": 64,\n    \"x\": [ 1.50, \"\\u00e9\" ]\n}\n"},
      {"bare", "{}"},
  };
  for (const auto& c : cases) write_raw_machine(root, c.id, c.text);
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string uuid = engine.get(std::string("api/vms/") + c.id).json()["config"].value("uuid", "");
    ASSERT_EQ(uuid.size(), 36u);
    std::string stored = read_text_file(config_of(root, c.id));
    const std::string member = "\"uuid\":\"" + uuid + "\"";
    const auto at = stored.find(member);
    ASSERT_NE(at, std::string::npos) << stored;
    stored.erase(at, member.size() + (stored[at + member.size()] == ',' ? 1 : 0));
    EXPECT_EQ(stored, c.text);
  }
}

// A member of another kind than the one it should have reads as absent, as the
// application reads it: the engine starts, lists the machine and serves it.
TEST(MachineLibrary, MembersOfAnotherKindReadAsAbsent) {
  EngineRoot root;
  const std::string uuid = "5d2a9c1e-0b7f-4e3a-8c6d-1f2e3a4b5c1";
  struct Case {
    const char* id;
    json change;   // merged into a tiny machine
    json summary;  // members its summary must have; null: must not have
  } cases[] = {
      // Sorted before the machine that starts: had it counted, it would have started first.
      {"a-autostart-text", {{"behaviour", {{"autostart", "yes"}}}}, {{"state", "stopped"}}},
      {"memory-text", {{"memory_mib", "4096"}}, {{"memory_mib", 0}}},
      {"name-number", {{"name", 5}, {"template", 7}, {"os_hint", false}}, {{"name", ""}, {"template", nullptr}, {"os_hint", nullptr}}},
      {"cpu-text", {{"cpu", "4 cores"}}, {{"vcpus", 1}}},
      {"display-text", {{"display", "std"}}, {{"console", false}}},
      {"vnc-text", {{"display", {{"device", "std"}, {"vnc", "yes"}}}}, {{"console", false}}},
      {"drives-of-other-kinds", {{"disks", {{{"file", 5}}, "disk0.qcow2"}}, {"cdroms", "none"}, {"nics", 1}}, {{"disk_bytes", 0}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    json config = tiny_machine(c.id, uuid + std::to_string(n++));
    config.merge_patch(c.change);
    write_machine(root, c.id, config);
  }
  json starts = tiny_machine("Starts", uuid + "9");
  starts["behaviour"] = {{"autostart", true}};
  write_machine(root, "b-autostart-true", starts);

  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  ASSERT_TRUE(poll_state(engine, "b-autostart-true", "running")) << engine.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = engine.get(std::string("api/vms/") + c.id);
    ASSERT_EQ(r.status, 200u) << r.body;
    const json vm = r.json()["vm"];
    for (const auto& [key, want] : c.summary.items()) {
      if (want.is_null()) {
        EXPECT_FALSE(vm.contains(key)) << key << " in " << vm.dump();
      } else {
        EXPECT_EQ(vm[key], want) << key << " in " << vm.dump();
      }
    }
  }
  // The calls that read every machine's configuration answer too.
  EXPECT_EQ(engine.get("api/vms").json().size(), std::size(cases) + 1);
  EXPECT_EQ(engine.get("api/images").status, 200u);
}

}  // namespace
}  // namespace cvtest
