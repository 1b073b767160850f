// QEMU builds the user adds (POST api/installs, and the settings' `installs`), rescans
// and removal, against the real engine.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Returns a copy of the first entry whose key has this value. An entry without the key counts as
// an empty string instead of throwing.
std::optional<json> find_install(const json& list, const std::string& key, const std::string& value) {
  for (const auto& in : list) {
    if (in.value(key, "") == value) return in;
  }
  return std::nullopt;
}

// Writes a program with an accepted name that fails when run: one line to stderr, then exit code
// 1. The first test expects that line as the build's error. Calling it again writes the same path.
std::string failing_build(const EngineRoot& root) {
  const fs::path file = root.path / "builds" / "qemu-system-riscv64";
  write_script(file, "echo 'qemu-system-riscv64: missing libslirp.so.0' >&2\nexit 1\n");
  return file.string();
}

TEST(AddedBuilds, AFailingBuildIsKeptWithItsErrorUntilRemoved) {
  EngineRoot root;
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  // The system's own QEMU is already known.
  const auto real = engine.post("api/installs", R"({"path":"/usr/bin/qemu-system-x86_64"})");
  // A build that is already known is answered with 200 and existing set, not with an error.
  ASSERT_EQ(real.status, 200u) << real.body;
  EXPECT_EQ(real.json()["existing"], true);
  EXPECT_EQ(real.json()["ok"], true);

  const std::string path = failing_build(root);
  const auto added = engine.post("api/installs", json{{"path", path}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.json()["existing"], false);
  // The request succeeds although the build doesn't run: ok and error describe the build, the
  // status only the adding.
  EXPECT_EQ(added.json()["ok"], false);
  EXPECT_EQ(added.json()["error"], "qemu-system-riscv64: missing libslirp.so.0");
  EXPECT_EQ(added.json()["install"]["id"], "user-1");
  EXPECT_EQ(added.json()["install"]["detected"], false);
  // Adding it again finds it.
  EXPECT_EQ(engine.post("api/installs", json{{"path", path}}.dump()).json()["existing"], true);

  // It survives a restart and a settings PUT of {"installs": null}.
  engine.signal(SIGTERM);
  ASSERT_EQ(engine.wait_exit(30s), 0);
  // A second engine on the same root, started after the first has exited, can know the build only
  // from what was stored.
  EngineProcess again(root);
  ASSERT_TRUE(again.wait_ready()) << again.log();
  const auto listed = find_install(again.get("api/host").json()["installs"], "path", path);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["id"], "user-1");
  EXPECT_EQ((*listed)["error"], "qemu-system-riscv64: missing libslirp.so.0");
  // Here null means no new list, so the added build must stay both in the host's view and in the
  // settings.
  ASSERT_EQ(again.put("api/settings", R"({"installs":null})").status, 200u);
  EXPECT_TRUE(find_install(again.get("api/host").json()["installs"], "path", path).has_value());
  EXPECT_TRUE(find_install(again.get("api/settings").json()["installs"], "id", "user-1").has_value());

  // Found builds and unknown ids can't be removed; the added one can.
  EXPECT_EQ(again.del("api/installs/sys-x86_64").status, 409u);
  // An id that no build holds gives 404, while the found build above exists but can't be removed,
  // hence 409.
  EXPECT_EQ(again.del("api/installs/user-9").status, 404u);
  const auto removed = again.del("api/installs/user-1");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.json()["removed"], "user-1");
  EXPECT_FALSE(find_install(again.get("api/host").json()["installs"], "path", path).has_value());
  EXPECT_EQ(again.get("api/settings").json()["installs"], json::array());

  // A removed build's id is never handed out again.
  EXPECT_EQ(again.post("api/installs", json{{"path", path}}.dump()).json()["install"]["id"], "user-2");
}

TEST(AddedBuilds, PathsThatAreNotAQemuProgramAreRefused) {
  EngineRoot root;
  const fs::path dir = root.path / "builds";
  write_script(dir / "qemu-system-aarch64", "exit 0\n");
  // Read and write for the owner only: without an execute bit the name is right but the file can't
  // be run.
  fs::permissions(dir / "qemu-system-aarch64", fs::perms::owner_read | fs::perms::owner_write);
  write_script(dir / "not-qemu", "exit 0\n");
  fs::create_directories(dir / "qemu-system-x86_64");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const std::string not_qemu = "That isn't a QEMU system emulator: its name must start with qemu-system-.";
  struct Case {
    const char* name;
    json body;
    std::string error = "";  // "" = any
  } cases[] = {
      {"relative", {{"path", "qemu-system-x86_64"}}},
      {"missing", {{"path", (dir / "qemu-system-arm").string()}}},
      {"a folder", {{"path", (dir / "qemu-system-x86_64").string()}}},
      {"not executable", {{"path", (dir / "qemu-system-aarch64").string()}}},
      {"another name", {{"path", (dir / "not-qemu").string()}}, not_qemu},
      {"only the prefix", {{"path", (dir / "qemu-system-").string()}}, not_qemu},
      {"a control character", {{"path", (dir / "qemu-system-x\n").string()}}},
      {"not text", {{"path", 3}}},
      {"no path", json::object()},
  };
  // The path that is only the prefix doesn't exist either, yet it must get the message about the
  // name, so the name is judged before the file is looked for.
  for (const auto& c : cases) {
    const auto r = engine.post("api/installs", c.body.dump());
    EXPECT_EQ(r.status, 400u) << c.name << ": " << r.body;
    EXPECT_EQ(r.json().value("field", ""), "path") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json().value("error", ""), c.error) << c.name;
    }
  }
  EXPECT_EQ(engine.get("api/settings").json()["installs"], json::array());
}

// A settings PUT's `installs` is run by the next probe: it gets the same checks.
TEST(SettingsInstalls, NewEntriesAreCheckedAndTheListIsCapped) {
  EngineRoot root;
  // The script creates this file when run, so its absence after the request shows that the path
  // was refused without being started.
  const fs::path marker = root.path / "ran";
  const fs::path tool = root.path / "tools" / "cleanup";
  write_script(tool, "touch " + marker.string() + "\n");
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  const auto r = engine.put("api/settings", json{{"installs", {{{"id", "user-1"}, {"path", tool.string()}}}}}.dump());
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.json().value("field", ""), "installs");
  EXPECT_FALSE(fs::exists(marker)) << "the engine ran a program that isn't QEMU";

  const std::string path = failing_build(root);
  json many = json::array();
  // The path is one the engine accepts, so it isn't the path that gets this list of 33 refused.
  for (int i = 0; i < 33; ++i) many.push_back({{"path", path}});
  EXPECT_EQ(engine.put("api/settings", json{{"installs", many}}.dump()).status, 400u);

  // A good entry gets an engine id whatever it claimed, and the list as read goes back unchanged.
  const auto ok = engine.put("api/settings", json{{"installs", {{{"id", "sys-x86_64"}, {"path", path}}}}}.dump());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // The claimed sys-x86_64 is replaced by user-1. That is the first number, so the refused lists
  // above used none up.
  EXPECT_EQ(ok.json()["installs"], json::parse(R"([{"id":"user-1","path":")" + path + R"("}])"));
  const json as_read = engine.get("api/settings").json()["installs"];
  // Sending back what was read must keep the ids, not hand out new ones.
  EXPECT_EQ(engine.put("api/settings", json{{"installs", as_read}}.dump()).json()["installs"], as_read);
  EXPECT_EQ(engine.get("api/settings").json().count("installs_last_id"), 0u);
}

// The library card's "Look again" re-saves the settings' installs: that looks for QEMU again.
TEST(SettingsInstalls, AResaveLooksForNewBuilds) {
  EngineRoot root;
  const fs::path bin = root.path / "bin";
  fs::create_directories(bin);
  // The new folder is still empty and goes in front of the usual PATH, so the engine finds nothing
  // there at its first look and the system's programs stay reachable.
  EngineProcess engine(root, {.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const std::string added = failing_build(root);
  ASSERT_EQ(engine.post("api/installs", json{{"path", added}}.dump()).status, 200u);

  // Prints a version line when asked with -version and tcg for everything else, which is enough to
  // be listed with a version.
  write_script(bin / "qemu-system-aarch64", "[ \"$1\" = -version ] && echo 'QEMU emulator version 8.2.0' || echo tcg\n");
  const std::string dropped = (bin / "qemu-system-aarch64").string();
  // The program is on disk now, but the host's list still comes from the last look.
  EXPECT_FALSE(find_install(engine.get("api/host").json()["installs"], "path", dropped).has_value());
  ASSERT_EQ(engine.put("api/settings", R"({"installs":null})").status, 200u);
  const auto found = find_install(engine.get("api/host").json()["installs"], "path", dropped);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["version"], "8.2.0");

  // The other way round: the found build goes away, and saving the list unchanged must make it
  // disappear, while the added one stays although it fails.
  fs::remove(bin / "qemu-system-aarch64");
  const json as_read = engine.get("api/settings").json()["installs"];
  ASSERT_EQ(engine.put("api/settings", json{{"installs", as_read}}.dump()).status, 200u);
  const json host = engine.get("api/host").json();
  EXPECT_FALSE(find_install(host["installs"], "path", dropped).has_value());
  EXPECT_TRUE(find_install(host["installs"], "path", added).has_value());

  // The explicit rescan changes no settings here and answers with the new list itself.
  const auto rescan = engine.post("api/installs/rescan", "{}");
  ASSERT_EQ(rescan.status, 200u);
  EXPECT_TRUE(find_install(rescan.json()["installs"], "path", added).has_value());
  EXPECT_TRUE(rescan.json()["default_install"].is_string());
}

}  // namespace
