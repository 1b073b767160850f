// The accelerator a machine gets on a host whose KVM opens but can't run ordinary
// machines (a nested hypervisor's, without System Management Mode): the host's
// facts are those of such a KVM, the machines run for real under TCG.

#include "vm_test_support.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

class AccelChoice : public ::testing::Test {
 protected:
  void TearDown() override { kill_qemus_under(root.path); }

  void start_engine() {
    engine = std::make_unique<EngineProcess>(root, EngineOptions{.env = {{"CORRIVAN_TEST_KVM", "limited"}}});
    ASSERT_TRUE(engine->wait_ready()) << engine->log();
  }

  static json machine(const std::string& name, const std::string& uuid, json accel, const std::string& firmware) {
    json c = tiny_machine(name, uuid);
    c["accel"] = std::move(accel);
    c["firmware"] = {{"kind", firmware}};
    if (firmware != "bios") c["machine"] = "q35";
    return c;
  }

  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
};

TEST_F(AccelChoice, ALimitedKvmIsSaidAndMachinesRunInSoftwareEmulation) {
  const json auto_accel = {{"mode", "auto"}};
  const json kvm_then_tcg = {{"mode", "explicit"}, {"list", {"kvm", "tcg"}}};
  write_machine(root, "secure", machine("Secure", "0c5e9d0e-1111-4c1e-9a3e-2f6b1c0d9e01", auto_accel, "uefi-secure"));
  write_machine(root, "plain", machine("Plain", "0c5e9d0e-2222-4c1e-9a3e-2f6b1c0d9e01", auto_accel, "bios"));
  write_machine(root, "listed", machine("Listed", "0c5e9d0e-3333-4c1e-9a3e-2f6b1c0d9e01", kvm_then_tcg, "uefi-secure"));
  write_machine(root, "kvm-only",
                machine("Kvm only", "0c5e9d0e-4444-4c1e-9a3e-2f6b1c0d9e01", {{"mode", "explicit"}, {"list", {"kvm"}}},
                        "bios"));
  start_engine();

  // The host says it in words, and no build counts as accelerated.
  const json host = engine->get("api/host").json();
  EXPECT_EQ(host["accelerated_archs"], json::array()) << host.dump();
  for (const auto& in : host["installs"]) {
    const json& accels = in["accels"];
    EXPECT_EQ(std::find(accels.begin(), accels.end(), "kvm"), accels.end()) << in.dump();
  }
  const json& warnings = host["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "KVM is here, but it can't run ordinary virtual machines (it has no System Management Mode), so "
                      "they run in software emulation, which is much slower."),
            warnings.end())
      << warnings.dump();

  // Automatic and a list that starts with kvm both run under TCG, and say they fell back.
  for (const char* id : {"secure", "plain", "listed"}) {
    SCOPED_TRACE(id);
    auto r = engine->post(std::string("api/vms/") + id + "/actions/start", "{}");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto running = poll_state(*engine, id, "running", 60s);
    ASSERT_TRUE(running) << engine->log();
    EXPECT_EQ((*running)["accel"], "tcg");
    EXPECT_EQ((*running)["accel_fell_back"], true);
    ASSERT_FALSE((*running)["problems"].empty());
    EXPECT_EQ((*running)["problems"][0]["code"], "tcg-fallback");
    EXPECT_EQ((*running)["problems"][0]["message"],
              "KVM here can't run ordinary virtual machines, so it runs in software emulation, which is much slower.");
  }

  // KVM alone is refused at start, with what to do.
  auto refused = engine->post("api/vms/kvm-only/actions/start", "{}");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.json().value("error", ""),
            "None of the accelerators kvm works here. KVM is here but can't run ordinary virtual machines: add tcg to "
            "the accelerators to run it in software emulation.")
      << refused.body;
  EXPECT_EQ(engine->get("api/vms/kvm-only").json()["vm"]["state"], "stopped");
}

}  // namespace
}  // namespace cvtest
