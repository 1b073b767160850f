// api/host: the QEMU builds found on PATH and added in the settings, probed for version and accelerators.
#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"
#include "host/kvm_check.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

const json* find_install(const json& host, const std::string& path) {
  for (const auto& in : host["installs"]) {
    if (in["path"] == path) return &in;
  }
  return nullptr;
}

TEST(EngineHost, ProbesFoundAndAddedBuilds) {
  EngineRoot root;
  const fs::path bin = root.path / "bin";
  write_script(bin / "qemu-system-x86_64",
               "case \"$1\" in\n"
               "  -version) echo 'QEMU emulator version 9.1.3 (fake build)'; echo 'Copyright'; exit 0;;\n"
               "  -accel) printf 'Accelerators supported in QEMU binary:\\ntcg\\nkvm\\n'; exit 0;;\n"
               "esac\nexit 1\n");
  write_script(bin / "qemu-system-riscv64", "echo 'error while loading shared libraries: libfoo.so' >&2\nexit 127\n");
  write_script(root.path / "added" / "qemu-system-aarch64",
               "[ \"$1\" = -version ] && echo 'QEMU emulator version 8.0.0' || echo tcg\n");
  write_script(bin / "not-qemu", "exit 0\n");
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  EngineProcess engine(root, {.env = {{"PATH", path}, {"CORRIVAN_TEST_KVM", "absent"}}, .args = {"--background"}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();

  const json host = engine.get("api/host").json();
  const json* fake = find_install(host, (bin / "qemu-system-x86_64").string());
  ASSERT_NE(fake, nullptr) << host.dump();
  EXPECT_EQ((*fake)["id"], "sys-x86_64");  // PATH comes first, so it takes the plain id
  EXPECT_EQ((*fake)["version"], "9.1.3");
  EXPECT_EQ((*fake)["ok"], true);
  EXPECT_EQ((*fake)["archs"], json::array({"x86_64", "i386"}));
  EXPECT_EQ((*fake)["label"], "QEMU x86-64 (" + bin.string() + ")");
  EXPECT_EQ((*fake)["detected"], true);
  EXPECT_EQ((*fake)["tags"], json::array());
  // kvm is listed by the build but only kept when KVM really works here.
  EXPECT_EQ((*fake)["accels"], json::array({"tcg"}));
  EXPECT_EQ(host["accelerated_archs"], json::array());
  EXPECT_EQ(host["warnings"][0],
            "KVM isn't available on this computer, so virtual machines run in software emulation, which is much "
            "slower. Add yourself to the kvm group and sign in again.");

  const json* broken = find_install(host, (bin / "qemu-system-riscv64").string());
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ((*broken)["ok"], false);
  EXPECT_EQ((*broken)["error"], "error while loading shared libraries: libfoo.so");
  EXPECT_EQ(find_install(host, (bin / "not-qemu").string()), nullptr);
  EXPECT_EQ(host["qemu_missing"], false);

  // A build added in the settings is probed at once and marked as added.
  const std::string added = (root.path / "added" / "qemu-system-aarch64").string();
  const auto put = engine.put("api/settings", R"({"installs":[{"id":"user-1","path":")" + added + R"("}]})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const json after = engine.get("api/host").json();
  const json* user = find_install(after, added);
  ASSERT_NE(user, nullptr) << after.dump();
  EXPECT_EQ((*user)["id"], "user-1");
  EXPECT_EQ((*user)["version"], "8.0.0");
  EXPECT_EQ((*user)["detected"], false);
  EXPECT_EQ((*user)["tags"], json::array({"added"}));
  EXPECT_EQ((*user)["archs"], json::array({"aarch64"}));
  // Now it can be the default.
  EXPECT_EQ(engine.put("api/settings", R"({"default_install":"user-1"})").status, 200u);
  EXPECT_EQ(engine.get("api/host").json()["default_install"], "user-1");
  EXPECT_EQ(engine.put("api/settings", R"({"default_install":""})").status, 200u);
  EXPECT_EQ(engine.get("api/host").json()["default_install"], "sys-x86_64");
}

// A build's help listings are a program's output: a byte in them that is no UTF-8 is
// served replaced, and the listing kept, rather than ending the engine.
TEST(EngineHost, ListingsThatAreNoUtf8AreServedReplaced) {
  EngineRoot root;
  const fs::path added = root.path / "added" / "qemu-system-x86_64";
  write_script(added,
               "case \"$1\" in\n"
               "  -version) echo 'QEMU emulator version 9.1.3 (fake build)';;\n"
               "  -accel) printf 'Accelerators supported in QEMU binary:\\ntcg\\n';;\n"
               "  -machine) printf 'Supported machines are:\\npc\\377                   Standard PC\\n';;\n"
               "  -cpu) printf 'Available CPUs:\\nx86 max                   Everything\\n';;\n"
               "  -device) printf 'Network devices:\\nname \"e1000\", bus PCI, desc \"Intel \\377\"\\n';;\n"
               "  -display) printf 'Available display backend types:\\nnone\\n';;\n"
               "esac\n");
  fs::create_directories(root.settings_file().parent_path());
  std::ofstream(root.settings_file()) << json{{"installs", {{{"id", "user-1"}, {"path", added.string()}}}}}.dump();
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const auto caps = engine.get("api/caps/user-1");
  ASSERT_EQ(caps.status, 200u) << caps.body << engine.log();
  EXPECT_EQ(caps.json()["machines"][0]["name"], "pc\xEF\xBF\xBD");
  EXPECT_EQ(engine.get("api/caps/user-1").status, 200u);  // and again, from the cache
}

// The default build is asked for its listings as the engine starts, before any tab
// asks; the first request is then answered from what that found, without asking again.
TEST(EngineHost, DefaultBuildsListingsAreAskedAtStartOnce) {
  EngineRoot root;
  const fs::path asked = root.path / "asked";
  const fs::path added = root.path / "added" / "qemu-system-x86_64";
  write_script(added,
               "echo \"$1\" >> '" + asked.string() + "'\n"
               "case \"$1\" in\n"
               "  -version) echo 'QEMU emulator version 9.1.3 (fake build)';;\n"
               "  -accel) printf 'Accelerators supported in QEMU binary:\\ntcg\\n';;\n"
               "  -machine) printf 'Supported machines are:\\npc                   Standard PC\\n';;\n"
               "  -cpu) printf 'Available CPUs:\\nx86 max                   Everything\\n';;\n"
               "  -device) printf 'Network devices:\\nname \"e1000\", bus PCI, desc \"Intel\"\\n';;\n"
               "  -display) printf 'Available display backend types:\\nnone\\n';;\n"
               "esac\n");
  fs::create_directories(root.settings_file().parent_path());
  std::ofstream(root.settings_file())
      << json{{"installs", {{{"id", "user-1"}, {"path", added.string()}}}}, {"default_install", "user-1"}}.dump();
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  auto times_asked = [&](const std::string& what) {
    std::istringstream lines(read_text_file(asked));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == what;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return times_asked("-display") == 1; }, 60s)) << read_text_file(asked) << engine.log();
  const auto caps = engine.get("api/caps/user-1");
  ASSERT_EQ(caps.status, 200u) << caps.body << engine.log();
  EXPECT_EQ(caps.json()["machines"][0]["name"], "pc");
  EXPECT_EQ(caps.json()["displays"], json::array({"none"}));
  for (const char* what : {"-machine", "-cpu", "-device", "-display"}) EXPECT_EQ(times_asked(what), 1) << what;
}

// Whatever KVM this computer has, the host's facts agree with themselves: a build
// keeps kvm exactly when no warning says KVM can't be used.
TEST(EngineHost, KvmIsOfferedExactlyWhenNoWarningSaysOtherwise) {
  EngineRoot root;
  EngineProcess engine(root, {.env = {{"CORRIVAN_TEST_KVM", ""}}, .args = {"--background"}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const json host = engine.get("api/host").json();
  bool warned = false;
  for (const auto& w : host["warnings"]) {
    const std::string text = w;
    if (text.find("software emulation") != std::string::npos) warned = true;
  }
  const bool offered = !host["accelerated_archs"].empty();
  EXPECT_NE(warned, offered) << host.dump();
}

// What KVM answers decides whether machines may use it.
TEST(EngineHost, KvmIsUsedOnlyWhereItCanRunOrdinaryMachines) {
  struct Case {
    const char* name;
    cvd::KvmAnswers answers;
    const char* arch;
    cvd::KvmVerdict verdict;
    std::string why;
  };
  const Case cases[] = {
      {"no /dev/kvm", {}, "x86_64", cvd::KvmVerdict::Absent, ""},
      {"it doesn't open", {true, false, false, true}, "x86_64", cvd::KvmVerdict::Unusable, ""},
      {"real hardware", {true, true, true, true}, "x86_64", cvd::KvmVerdict::Usable, ""},
      {"a nested hypervisor's, without SMM", {true, true, false, true}, "x86_64", cvd::KvmVerdict::Limited,
       "it has no System Management Mode"},
      {"processors without vmx or svm", {true, true, true, false}, "x86_64", cvd::KvmVerdict::Limited,
       "the processors offer no hardware virtualisation"},
      {"neither", {true, true, false, false}, "x86_64", cvd::KvmVerdict::Limited,
       "it has no System Management Mode, and the processors offer no hardware virtualisation"},
      {"ARM has no SMM to ask for", {true, true, false, false}, "aarch64", cvd::KvmVerdict::Usable, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const cvd::KvmFacts f = cvd::judge_kvm(k.answers, k.arch);
    EXPECT_EQ(f.verdict, k.verdict);
    EXPECT_EQ(f.why, k.why);
  }
}

// With the host's own builds: qemu-system-i386 is found before qemu-system-x86_64,
// yet the default is the build of this computer's architecture unless the
// settings name another.
TEST(EngineHost, TheDefaultBuildIsThisComputersOwn) {
  EngineRoot root;
  EngineProcess engine(root, {.env = {}, .args = {"--background"}});
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const json host = engine.get("api/host").json();
  std::string first_working, native;
  for (const auto& in : host["installs"]) {
    if (!in.value("ok", false)) continue;
    if (first_working.empty()) first_working = in["id"];
    if (native.empty() && in["archs"].size() > 0 && in["archs"][0] == host["arch"]) native = in["id"];
  }
  ASSERT_FALSE(native.empty()) << host.dump();
  ASSERT_NE(first_working, native) << "this computer's builds no longer sort another one first";
  EXPECT_EQ(host["default_install"], native);
  EXPECT_EQ(engine.put("api/settings", json{{"default_install", first_working}}.dump()).status, 200u);
  EXPECT_EQ(engine.get("api/host").json()["default_install"], first_working);
  EXPECT_EQ(engine.put("api/settings", R"({"default_install":""})").status, 200u);
  EXPECT_EQ(engine.get("api/host").json()["default_install"], native);
}

TEST(EngineHost, AWarmStartRunsNoBuildUntilItChanges) {
  EngineRoot root;
  const fs::path bin = root.path / "bin";
  const fs::path runs = root.path / "runs.log";
  const auto fake = [&](const std::string& version) {
    write_script(bin / "qemu-system-x86_64",
                 "echo \"$1\" >> '" + runs.string() + "'\n"
                 "case \"$1\" in\n"
                 "  -version) echo 'QEMU emulator version " + version + " (fake build)'; exit 0;;\n"
                 "  -accel) printf 'Accelerators supported in QEMU binary:\\ntcg\\n'; exit 0;;\n"
                 "esac\nexit 1\n");
  };
  const auto start = [&] {
    auto engine = std::make_unique<EngineProcess>(
        root, EngineOptions{.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}, .args = {"--background"}});
    EXPECT_TRUE(engine->wait_ready()) << engine->log();
    return engine;
  };
  const auto served = [&](EngineProcess& engine) {
    const json host = engine.get("api/host").json();
    const json* in = find_install(host, (bin / "qemu-system-x86_64").string());
    return in ? json::array({(*in)["version"], (*in)["accels"]}) : json();
  };
  struct Case {
    const char* name;
    std::string write;    // the build's version written before the start; "" = left as it is
    std::string version;  // the version served
    std::size_t runs;     // how often the build was probed in all, once the engine serves
  } cases[] = {
      {"cold start", "9.1.3", "9.1.3", 2},
      {"warm start", "", "9.1.3", 2},
      {"changed build, same size", "9.2.0", "9.2.0", 4},
      {"warm again", "", "9.2.0", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.write.empty()) fake(c.write);
    auto engine = start();
    // The probe's runs; the capability listings the engine asks for at start are
    // cached apart (this build answers none, so every start asks again).
    std::istringstream lines(read_text_file(runs));
    std::size_t probed = 0;
    for (std::string line; std::getline(lines, line);) probed += line == "-version" || line == "-accel";
    EXPECT_EQ(probed, c.runs) << read_text_file(runs);
    EXPECT_EQ(served(*engine), json::array({c.version, json::array({"tcg"})}));
  }
}

}  // namespace
