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

}  // namespace
}  // namespace cvtest
