// Create requests against a host described in the test: each template's
// machine, and every refusal with the field it names.

#include "create/create_plan.hpp"

#include "create/template_store.hpp"
#include "host/host_state.hpp"

#include <gtest/gtest.h>

namespace cvd {
namespace {

using nlohmann::json;

struct FakeHost {
  FakeHost() {
    QemuInstall x86;
    x86.id = "sys-x86_64";
    x86.path = "/usr/bin/qemu-system-x86_64";
    x86.ok = true;
    x86.accels = {"tcg"};
    x86.archs = {"x86_64", "i386"};
    QemuInstall broken = x86;
    broken.id = "user-1";
    broken.ok = false;
    broken.error = "It didn't start: no such file.";
    facts.installs = {x86, broken};
    facts.default_install = "sys-x86_64";
    facts.memory_mib = 8192;
    facts.cpus = 4;
    facts.swtpm = true;
  }
  CreateHost host() {
    CreateHost h;
    h.facts = &facts;
    h.machines_dir = "/lib/vms";
    h.taken = [](const std::string& id, const std::string& name) { return id == "taken-box" || name == "Elsewhere"; };
    h.is_regular_file = [](const std::string& p) { return p.rfind("/isos/", 0) == 0 || p.rfind("/img/", 0) == 0; };
    h.image_info = [](const std::string& p) -> cv::Result<OutsideImage, std::string> {
      OutsideImage i;
      i.format = p.find(".raw") != std::string::npos ? "raw" : "qcow2";
      i.virtual_size = 2LL << 30;
      i.actual_size = 300 << 20;
      if (p == "/img/overlay.qcow2") i.depends_on = "/home/u/.ssh/id_rsa";
      return i;
    };
    h.hash_password = [](const std::string& pw) { return "$6$salt$" + std::to_string(pw.size()); };
    h.new_uuid = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
    h.now_iso = [] { return std::string("2025-03-05T14:07:00Z"); };
    return h;
  }
  HostFacts facts;
};

json request(const std::string& tmpl, json values, const std::string& name = "Test box") {
  const json* t = find_template(tmpl);
  json full = json::object();
  if (t)
    for (const auto& f : (*t)["fields"]) {
      const std::string key = f["key"];
      full[key] = f.contains("default") ? f["default"] : (f["kind"] == "toggle" ? json(false) : json(""));
    }
  for (auto& [k, v] : values.items()) full[k] = v;
  json d = t ? (*t)["defaults"] : json{{"memory_mib", 2048}, {"vcpus", 2}, {"disk_gib", 8}};
  return {{"template", tmpl}, {"name", name}, {"values", full}, {"memory_mib", d["memory_mib"]},
          {"vcpus", d["vcpus"]}, {"disk_gib", d["disk_gib"]}};
}

TEST(Templates, AreServedInOrderWithoutTheirRecipes) {
  json list = templates_reply();
  std::vector<std::string> ids;
  for (const auto& t : list) {
    ids.push_back(t["id"]);
    EXPECT_FALSE(t.contains("recipe")) << t["id"];
    EXPECT_FALSE(t.value("description", "").empty()) << t["id"];
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"linux-cloud", "installer-iso", "windows", "disk-image", "custom"}));
  const json sizes[] = {{2048, 2, 20}, {4096, 2, 32}, {8192, 4, 80}, {2048, 2, 0}, {2048, 2, 16}};
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(json({list[i]["defaults"]["memory_mib"], list[i]["defaults"]["vcpus"], list[i]["defaults"]["disk_gib"]}),
              sizes[i]) << ids[i];
}

TEST(CreatePlan, EachTemplateMakesItsMachine) {
  struct Expect {
    const char* what;
    json req;
    std::vector<std::pair<const char*, json>> members;
    DiskPlan::Kind disk;
  };
  const std::string f = "/lib/vms/test-box";
  const Expect cases[] = {
      {"linux-cloud",
       request("linux-cloud", {{"image", "/img/cloud.qcow2"}, {"password", "pw"}}),
       {{"/template", "linux-cloud"}, {"/arch", "x86_64"}, {"/machine", "q35"}, {"/memory_mib", 2048},
        {"/cpu", json({{"sockets", 1}, {"cores", 2}, {"threads", 1}, {"model", "auto"}})},
        {"/accel", json({{"mode", "auto"}})}, {"/display", json({{"device", "std"}, {"vnc", true}})},
        {"/usb", json({{"controller", "qemu-xhci"}, {"tablet", true}})}, {"/disks/0/file", f + "/disk0.qcow2"},
        {"/disks/0/format", "qcow2"}, {"/disks/0/boot_index", 0}, {"/nics/0/model", "virtio-net-pci"},
        {"/nics/0/forwards/0", json({{"label", "SSH"}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0}, {"guest_port", 22}})},
        {"/cloud_init", json({{"user", "user"}, {"hostname", "test-box"}})}, {"/firmware/kind", "bios"},
        {"/uuid", "00000000-0000-4000-8000-000000000001"}, {"/created", "2025-03-05T14:07:00Z"}, {"/name", "Test box"}},
       DiskPlan::Kind::Copy},
      {"linux-cloud without the SSH forward",
       request("linux-cloud", {{"image", "/img/cloud.qcow2"}, {"password", "pw"}, {"ssh_forward", false}, {"username", "ops"}}),
       {{"/nics/0/forwards", json::array()}, {"/cloud_init/user", "ops"}},
       DiskPlan::Kind::Copy},
      {"installer-iso",
       request("installer-iso", {{"iso", "/isos/debian.iso"}}),
       {{"/cdroms/0/file", "/isos/debian.iso"}, {"/cdroms/0/boot_index", 0}, {"/cdroms/0/bus", "sata"},
        {"/disks/0/boot_index", 1}, {"/disks/0/bus", "virtio"}, {"/firmware/kind", "uefi"}},
       DiskPlan::Kind::New},
      {"windows",
       request("windows", {{"iso", "/isos/win11.iso"}, {"drivers", "/isos/virtio-win.iso"}}),
       {{"/firmware/kind", "uefi-secure"}, {"/tpm/enabled", true}, {"/rtc_localtime", true}, {"/os_hint", "windows-11"},
        {"/nics/0/model", "e1000e"}, {"/disks/0/bus", "sata"}, {"/cdroms/1/file", "/isos/virtio-win.iso"},
        {"/cdroms/1/boot_index", nullptr}, {"/memory_mib", 8192}, {"/cpu/cores", 4}},
       DiskPlan::Kind::New},
      {"disk-image used in place",
       request("disk-image", {{"image", "/img/old.raw"}, {"copy", false}, {"disk_bus", "nvme"}}),
       {{"/disks/0/file", "/img/old.raw"}, {"/disks/0/format", "raw"}, {"/disks/0/bus", "nvme"}, {"/disks/0/boot_index", 0}},
       DiskPlan::Kind::InPlace},
      {"custom without a disk or a disc",
       [] {
         json r = request("custom", {{"machine", "pc"}});
         r["disk_gib"] = 0;
         return r;
       }(),
       {{"/disks", json::array()}, {"/cdroms/0/file", nullptr}, {"/cdroms/0/boot_index", 0}, {"/machine", "pc"}},
       DiskPlan::Kind::None},
  };
  FakeHost fake;
  for (const auto& c : cases) {
    auto plan = plan_creation(c.req, fake.host());
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().message;
    EXPECT_EQ(plan->id, "test-box");
    EXPECT_EQ(plan->folder, f);
    EXPECT_EQ(plan->disk.kind, c.disk) << c.what;
    for (const auto& [pointer, value] : c.members) {
      json::json_pointer p(pointer);
      ASSERT_TRUE(plan->config.contains(p)) << c.what << " " << pointer << " in " << plan->config.dump();
      EXPECT_EQ(plan->config[p], value) << c.what << " " << pointer;
    }
    EXPECT_EQ(plan->config.dump().find("\"pw\""), std::string::npos) << c.what << ": the password isn't in the config";
  }
}

TEST(CreatePlan, TheCloudImageSeedHoldsTheHashOnly) {
  FakeHost fake;
  auto plan = plan_creation(request("linux-cloud", {{"image", "/img/cloud.qcow2"}, {"password", "hunter22"},
                                                    {"hostname", "web1"},
                                                    {"ssh_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGv me\n"}}),
                            fake.host());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_TRUE(plan->seed);
  EXPECT_NE(plan->seed->user_data.find("passwd: \"$6$salt$8\""), std::string::npos) << plan->seed->user_data;
  EXPECT_EQ(plan->seed->user_data.find("hunter22"), std::string::npos);
  EXPECT_NE(plan->seed->user_data.find("- \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGv me\""), std::string::npos);
  EXPECT_NE(plan->seed->meta_data.find("local-hostname: \"web1\""), std::string::npos);
  EXPECT_NE(plan->seed->meta_data.find("instance-id: \"00000000-0000-4000-8000-000000000001\""), std::string::npos);
}

TEST(CreatePlan, RefusesEachProblemWithItsField) {
  struct Bad {
    const char* what;
    json req;
    const char* message;
    const char* field;
  };
  auto with = [](json r, const char* key, json v) {
    r[key] = v;
    return r;
  };
  const json iso = request("installer-iso", {{"iso", "/isos/a.iso"}});
  const json cloud = request("linux-cloud", {{"image", "/img/c.qcow2"}, {"password", "pw"}});
  auto value = [](json r, const char* key, json v) {
    r["values"][key] = v;
    return r;
  };
  const Bad cases[] = {
      {"unknown template", with(iso, "template", "nope"), "There's no template nope.", "template"},
      {"blank name", with(iso, "name", "  \t"), "Give the virtual machine a name.", "name"},
      {"no letter or digit", with(iso, "name", "!!! ..."), "Use at least one letter or digit.", "name"},
      {"name with a line break", with(iso, "name", "a\nb"), "A name can't hold control characters.", "name"},
      {"id taken", with(iso, "name", "Taken Box"), "There's already a virtual machine called Taken Box.", "name"},
      {"name taken", with(iso, "name", "Elsewhere"), "There's already a virtual machine called Elsewhere.", "name"},
      {"too little memory", with(iso, "memory_mib", 32), "Give it 64 to 8192 MiB of memory, what this computer has.", "memory_mib"},
      {"more memory than here", with(iso, "memory_mib", 9000), "Give it 64 to 8192 MiB of memory, what this computer has.", "memory_mib"},
      {"no vCPU", with(iso, "vcpus", 0), "Give it 1 to 256 vCPUs.", "vcpus"},
      {"too many vCPUs", with(iso, "vcpus", 257), "Give it 1 to 256 vCPUs.", "vcpus"},
      {"disk too large", with(iso, "disk_gib", 70000), "The disk can be 0 to 65536 GiB.", "disk_gib"},
      {"installer without a disk", with(iso, "disk_gib", 0), "This template needs a disk: give it at least 1 GiB.", "disk_gib"},
      {"required value null", value(iso, "iso", nullptr), "Installer ISO is needed.", "iso"},
      {"required value blank", value(iso, "iso", "   "), "Installer ISO is needed.", "iso"},
      {"required value missing", [&] { json r = iso; r["values"].erase("iso"); return r; }(), "Installer ISO is needed.", "iso"},
      {"relative file", value(iso, "iso", "a.iso"), "Installer ISO must be a full path, starting with /.", "iso"},
      {"no such file", value(iso, "iso", "/nowhere/a.iso"), "There's no file at /nowhere/a.iso.", "iso"},
      {"a select outside its options", value(iso, "disk_bus", "ide"), "Disk connected as can't be ide.", "disk_bus"},
      {"a toggle that isn't one", value(iso, "uefi", "yes"), "UEFI firmware must be on or off.", "uefi"},
      {"unknown QEMU", with(iso, "install", "sys-nope"), "There's no QEMU sys-nope.", "install"},
      {"broken QEMU", with(iso, "install", "user-1"), "That QEMU doesn't run: It didn't start: no such file.", "install"},
      {"no QEMU for ARM", value(cloud, "arch", "aarch64"), "No working QEMU for aarch64 is installed.", "arch"},
      {"password missing", value(cloud, "password", ""), "Password is needed.", "password"},
      {"bad user name", value(cloud, "username", "Root"), nullptr, "username"},
      {"user name with YAML", value(cloud, "username", "a\"\nruncmd: x"), nullptr, "username"},
      {"bad host name", value(cloud, "hostname", "-web"), nullptr, "hostname"},
      {"a key that isn't one", value(cloud, "ssh_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGv\nmy key"),
       "Line 2 doesn't look like an OpenSSH public key (such as \"ssh-ed25519 AAAA\xE2\x80\xA6 you@laptop\").", "ssh_keys"},
      {"an image over another file", value(cloud, "image", "/img/overlay.qcow2"),
       "That image depends on another file, /home/u/.ssh/id_rsa.", "image"},
  };
  FakeHost fake;
  for (const auto& c : cases) {
    auto plan = plan_creation(c.req, fake.host());
    ASSERT_FALSE(plan.ok()) << c.what;
    if (c.message) {
      EXPECT_EQ(plan.error().message, c.message) << c.what;
    }
    EXPECT_EQ(plan.error().field, c.field) << c.what;
  }
  FakeHost no_swtpm;
  no_swtpm.facts.swtpm = false;
  auto tpm = plan_creation(request("windows", {{"iso", "/isos/w.iso"}}), no_swtpm.host());
  ASSERT_FALSE(tpm.ok());
  EXPECT_EQ(tpm.error().field, "tpm");
  EXPECT_TRUE(plan_creation(request("windows", {{"iso", "/isos/w.iso"}, {"tpm", false}}), no_swtpm.host()).ok());
}

TEST(CreatePlan, IdsComeFromTheNameAsTheApplicationMakesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ubuntu test box", "ubuntu-test-box"}, {"  ../../etc  ", "etc"}, {"a/b\\c", "a-b-c"},
      {"web_01.prod", "web_01-prod"},         {"-x-", "x"},            {"Straße 1", "stra-e-1"}};
  FakeHost fake;
  for (const auto& [name, id] : cases) {
    auto plan = plan_creation(request("installer-iso", {{"iso", "/isos/a.iso"}}, name), fake.host());
    ASSERT_TRUE(plan.ok()) << name << ": " << plan.error().message;
    EXPECT_EQ(plan->id, id) << name;
    EXPECT_EQ(plan->folder, std::string("/lib/vms/") + id);
  }
}

// The disc a machine starts from is read for what firmware it boots with: a
// UEFI machine from a BIOS-only disc says why it won't start, and what would.
TEST(CreatePlan, SaysWhenTheInstallerDiscWontStartWithTheFirmware) {
  struct Case {
    const char* what;
    const char* tmpl;
    json values;
    std::optional<DiscBoot> disc;
    const char* warning;  // null: none
  } cases[] = {
      {"BIOS-only disc, UEFI on", "installer-iso", {{"iso", "/isos/old.iso"}, {"uefi", true}}, DiscBoot{true, true, false},
       "The disc old.iso has no UEFI boot image, so it won't start with UEFI firmware. It starts with BIOS: go back and turn off "
       "\xE2\x80\x9CUEFI firmware\xE2\x80\x9D."},
      {"BIOS-only disc, UEFI off", "installer-iso", {{"iso", "/isos/old.iso"}, {"uefi", false}}, DiscBoot{true, true, false},
       nullptr},
      {"both, UEFI on", "installer-iso", {{"iso", "/isos/new.iso"}, {"uefi", true}}, DiscBoot{true, true, true}, nullptr},
      {"UEFI-only disc, BIOS", "installer-iso", {{"iso", "/isos/efi.iso"}, {"uefi", false}}, DiscBoot{true, false, true},
       "The disc efi.iso has only a UEFI boot image, so it won't start with BIOS. Go back and turn on \xE2\x80\x9CUEFI "
       "firmware\xE2\x80\x9D."},
      {"a data disc", "installer-iso", {{"iso", "/isos/data.iso"}, {"uefi", true}}, DiscBoot{},
       "The disc data.iso has no boot image, so the machine won't start from it."},
      {"not a disc image", "installer-iso", {{"iso", "/isos/x.iso"}, {"uefi", true}}, std::nullopt, nullptr},
      {"Windows: its firmware is fixed", "windows", {{"iso", "/isos/win.iso"}}, DiscBoot{true, true, false},
       "The disc win.iso has no UEFI boot image, so it won't start with UEFI firmware."},
  };
  FakeHost fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreateHost host = fake.host();
    std::vector<std::string> read;
    host.disc_boot = [&](const std::string& path) {
      read.push_back(path);
      return c.disc;
    };
    auto plan = plan_creation(request(c.tmpl, c.values), host);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(read, std::vector<std::string>{c.values["iso"].get<std::string>()}) << "only the disc it starts from";
    const auto& w = plan.value().warnings;
    if (c.warning)
      EXPECT_EQ(w, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(w.empty()) << w.front();
  }
}

// The hint the application read from the disc's name goes with the machine;
// a template's own hint wins.
TEST(CreatePlan, KeepsTheOperatingSystemHintItIsGiven) {
  FakeHost fake;
  json req = request("installer-iso", {{"iso", "/isos/debian-12.iso"}});
  req["os_hint"] = " debian ";
  auto plan = plan_creation(req, fake.host());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan.value().config.value("os_hint", ""), "debian");
  req.erase("os_hint");
  EXPECT_FALSE(plan_creation(req, fake.host()).value().config.contains("os_hint"));
  json windows = request("windows", {{"iso", "/isos/win.iso"}});
  windows["os_hint"] = "debian";
  EXPECT_EQ(plan_creation(windows, fake.host()).value().config.value("os_hint", ""), "windows-11");
  req["os_hint"] = "bad\nhint";
  auto refused = plan_creation(req, fake.host());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().field, "os_hint");
}

}  // namespace
}  // namespace cvd
