// Creation against the real engine and real QEMU (TCG): every template makes a
// stopped machine that starts, the cloud image gets its seed disc, refusals
// leave nothing behind, and a cancelled copy removes its folder.

#include "daemon/create/create_fixture.hpp"

#include <crypt.h>
#include <cstring>
#include <regex>

namespace cvtest {
namespace {

using nlohmann::json;

class CreateTest : public NewMachineTest {
 protected:
  void SetUp() override {
    start_engine();
    images = root.home() / "images";
    fs::create_directories(images);
    make_qcow2(images / "cloud.qcow2", "64M");
    make_qcow2(images / "old.qcow2", "32M");
    // Any file serves QEMU as a disc.
    std::ofstream(images / "install.iso") << std::string(1 << 20, '\0');
    std::ofstream(images / "drivers.iso") << std::string(1 << 20, '\0');
  }

  json request(const std::string& tmpl, const std::string& name, json values, std::int64_t disk_gib) {
    return {{"template", tmpl}, {"name", name}, {"values", values}, {"memory_mib", 256}, {"vcpus", 1}, {"disk_gib", disk_gib}};
  }
  json cloud_values(const std::string& password = "s3cret words") {
    return {{"image", (images / "cloud.qcow2").string()}, {"username", "tester"}, {"password", password},
            {"ssh_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGvtestkey me@host\n"}, {"hostname", ""},
            {"arch", "x86_64"}, {"ssh_forward", true}};
  }
  // Creates and waits for the job; the job as it ended.
  json create(const json& req) { return run_job("POST", "api/vms", req); }

  std::vector<std::string> machine_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root.data_home() / "corrivan" / "vms", ec)) out.push_back(e.path().filename());
    return out;
  }
  fs::path images;
};

TEST_F(CreateTest, EachTemplateMakesAStoppedMachineThatStarts) {
  struct Case {
    const char* tmpl;
    const char* name;
    json values;
    std::int64_t disk_gib;
    std::vector<std::pair<const char*, json>> members;
    std::int64_t disk_virtual;  // bytes; 0: no disk of its own
  };
  const std::string cloud = (images / "cloud.qcow2").string(), old = (images / "old.qcow2").string();
  const std::string iso = (images / "install.iso").string(), drivers = (images / "drivers.iso").string();
  const Case cases[] = {
      {"linux-cloud", "Cloud one", cloud_values(), 1,
       {{"/cloud_init/user", "tester"}, {"/nics/0/forwards/0/guest_port", 22}, {"/disks/0/bus", "virtio"}},
       1LL << 30},
      {"installer-iso", "Installer one", {{"iso", iso}, {"uefi", true}, {"disk_bus", "sata"}}, 2,
       {{"/firmware/kind", "uefi"}, {"/cdroms/0/file", iso}, {"/cdroms/0/boot_index", 0}, {"/disks/0/bus", "sata"}},
       2LL << 30},
      {"windows", "Windows one",
       {{"iso", iso}, {"drivers", drivers}, {"tpm", true}, {"disk_bus", "sata"}, {"nic_model", "e1000e"}}, 3,
       {{"/firmware/kind", "uefi-secure"}, {"/tpm/enabled", true}, {"/cdroms/1/file", drivers}, {"/os_hint", "windows-11"}},
       3LL << 30},
      {"disk-image", "Copied one", {{"image", old}, {"copy", true}, {"uefi", false}, {"disk_bus", "virtio"}}, 0,
       {{"/disks/0/format", "qcow2"}, {"/disks/0/boot_index", 0}}, 32LL << 20},
      {"disk-image", "In place one", {{"image", old}, {"copy", false}, {"uefi", false}, {"disk_bus", "sata"}}, 0,
       {{"/disks/0/file", old}, {"/disks/0/format", "qcow2"}}, 0},
      {"custom", "Custom one", {{"iso", ""}, {"uefi", false}, {"machine", "pc"}}, 0,
       {{"/disks", json::array()}, {"/machine", "pc"}, {"/cdroms/0/boot_index", 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json job = create(request(c.tmpl, c.name, c.values, c.disk_gib));
    ASSERT_EQ(job.value("state", ""), "done") << job.dump();
    EXPECT_EQ(job["kind"], "create-vm");
    EXPECT_EQ(job["title"], std::string("Creating ") + c.name);
    const std::string id = job["result"]["id"];
    EXPECT_EQ(job["vm_id"], id);
    json got = ok("GET", "api/vms/" + id);
    EXPECT_EQ(got["vm"]["state"], "stopped");
    EXPECT_EQ(got["vm"]["template"], c.tmpl);
    const json& config = got["config"];
    EXPECT_EQ(config, stored(id));
    for (const auto& [pointer, value] : c.members) EXPECT_EQ(config.value(json::json_pointer(pointer), json()), value) << pointer;
    if (c.disk_virtual > 0) {
      const std::string disk = config["disks"][0]["file"];
      EXPECT_EQ(fs::path(disk).parent_path(), vm_dir(id));
      json info = json::parse(qemu_img({"info", "--output=json", disk}), nullptr, false);
      EXPECT_EQ(info.value("virtual-size", 0LL), c.disk_virtual);
      EXPECT_EQ(info.value("format", ""), "qcow2");
    }
    start_and_stop(id);
  }
}

TEST_F(CreateTest, TheCloudImageStartsWithItsSeedAndNoFileHoldsThePassword) {
  const std::string password = "correct horse battery";
  json job = create(request("linux-cloud", "Ubuntu test box", cloud_values(password), 0));
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  ASSERT_EQ(job["result"]["id"], "ubuntu-test-box");

  const fs::path seed_dir = vm_dir("ubuntu-test-box") / "cloud-init";
  // Edits of the seed files apply at the next start: the disc is made again.
  std::string user_data = read_text_file(seed_dir / "user-data");
  std::ofstream(seed_dir / "user-data", std::ios::app) << "timezone: \"UTC\"\n";
  json vm = start_and_stop("ubuntu-test-box");
  ASSERT_FALSE(vm.empty());

  const std::string iso = (seed_dir / "seed.iso").string();
  std::string blkid = run_tool({"blkid", "-p", "-o", "export", iso});
  EXPECT_NE(blkid.find("LABEL=cidata"), std::string::npos) << blkid;
  EXPECT_NE(blkid.find("TYPE=iso9660"), std::string::npos) << blkid;
  const std::string from_iso = run_tool({"isoinfo", "-J", "-i", iso, "-x", "/user-data"});
  EXPECT_EQ(from_iso, user_data + "timezone: \"UTC\"\n");
  EXPECT_NE(run_tool({"isoinfo", "-J", "-i", iso, "-x", "/meta-data"}).find("local-hostname: \"ubuntu-test-box\""),
            std::string::npos);

  // The user-data's hash is of the password.
  auto at = from_iso.find("passwd: \"");
  ASSERT_NE(at, std::string::npos);
  std::string hash = from_iso.substr(at + 9, from_iso.find('"', at + 9) - at - 9);
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  EXPECT_STREQ(crypt_r(password.c_str(), hash.c_str(), &data), hash.c_str());

  // Nowhere in the engine's files, jobs or log is the password in clear.
  ::kill(engine->pid(), SIGTERM);
  engine->wait_exit(30s);
  for (auto it = fs::recursive_directory_iterator(root.path); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    EXPECT_EQ(read_text_file(it->path()).find(password), std::string::npos) << it->path();
  }
}

TEST_F(CreateTest, ANameIsTakenOnceAndRefusalsLeaveNothingBehind) {
  json first = create(request("custom", "Ubuntu test box", {{"iso", ""}}, 1));
  ASSERT_EQ(first.value("state", ""), "done");
  EXPECT_EQ(first["result"]["id"], "ubuntu-test-box");
  const auto before = machine_folders();

  struct Bad {
    const char* what;
    json req;
    const char* message;
    const char* field;
  };
  const Bad cases[] = {
      {"the same name again", request("custom", "Ubuntu test box", {{"iso", ""}}, 1),
       "There's already a virtual machine called Ubuntu test box.", "name"},
      {"the same name in capitals", request("custom", "UBUNTU TEST BOX", {{"iso", ""}}, 1),
       "There's already a virtual machine called UBUNTU TEST BOX.", "name"},
      {"unknown template", request("nope", "Other", json::object(), 1), "There's no template nope.", "template"},
      {"a disc that isn't there", request("installer-iso", "Other", {{"iso", "/nowhere/x.iso"}}, 4),
       "There's no file at /nowhere/x.iso.", "iso"},
      {"windows without a disk", request("windows", "Other", {{"iso", (images / "install.iso").string()}}, 0),
       "This template needs a disk: give it at least 1 GiB.", "disk_gib"},
      {"ARM without its QEMU", request("linux-cloud", "Other", [&] { json v = cloud_values(); v["arch"] = "aarch64"; return v; }(), 1),
       "No working QEMU for aarch64 is installed.", "arch"},
      {"a required value null", request("linux-cloud", "Other", [&] { json v = cloud_values(); v["password"] = nullptr; return v; }(), 1),
       "Password is needed.", "password"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"api/vms", "api/vms/preview"}) {
      auto r = call("POST", path, c.req);
      EXPECT_EQ(r.status, 400u) << c.what << " " << path << ": " << r.body;
      json body = r.json();
      EXPECT_EQ(body.value("error", ""), c.message) << c.what << " " << path;
      EXPECT_EQ(body.value("field", ""), c.field) << c.what << " " << path;
    }
  }
  EXPECT_EQ(machine_folders(), before);
  EXPECT_EQ(ok("GET", "api/vms").size(), 1u);
}

TEST_F(CreateTest, ThePreviewShowsWhatCreateMakes) {
  json req = request("installer-iso", "Preview box", {{"iso", (images / "install.iso").string()}, {"uefi", false}}, 4);
  json preview = ok("POST", "api/vms/preview", req);
  EXPECT_TRUE(preview["warnings"].empty()) << preview.dump();
  EXPECT_TRUE(machine_folders().empty()) << "a preview makes nothing";
  json job = create(req);
  ASSERT_EQ(job.value("state", ""), "done");
  // The same argv, with placeholders where the creation made its uuid and drive
  // ids: the preview shows no value the machine doesn't get.
  const json config = stored("preview-box");
  json saved = ok("POST", "api/vms/preview-box/preview", config);
  const std::string made = saved["args"].dump();
  std::string expected = made;
  auto put = [&expected](const std::string& value, const std::string& placeholder) {
    ASSERT_FALSE(value.empty());
    for (std::size_t at = expected.find(value); at != std::string::npos; at = expected.find(value, at))
      expected.replace(at, value.size(), placeholder);
  };
  put(config.value("uuid", ""), "<uuid>");
  put(config["disks"][0].value("id", ""), "<disk-1-id>");
  put(config["cdroms"][0].value("id", ""), "<cd-1-id>");
  EXPECT_NE(expected, made) << "the saved machine's argv holds its uuid and drive ids";
  EXPECT_EQ(preview["args"].dump(), expected);
  EXPECT_NE(preview.value("command_line", "").find("-uuid '<uuid>'"), std::string::npos) << preview.dump();
  EXPECT_EQ(preview["program"], saved["program"]);
}

TEST_F(CreateTest, CancellingOrStoppingTheEngineDuringTheCopyRemovesTheFolder) {
  // An image holding 1 GiB of data, so the copy takes a while.
  const fs::path big = images / "big.qcow2";
  make_qcow2(big, "2G");
  int status = -1;
  std::string out = run_tool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1G", big.string()}, &status);
  ASSERT_EQ(status, 0) << out;
  json values = cloud_values();
  values["image"] = big.string();

  auto copying = [&](const json& job) {
    auto end = std::chrono::steady_clock::now() + 60s;
    json now = job;
    while (std::chrono::steady_clock::now() < end) {
      now = engine->get("api/jobs/" + job.value("id", "")).json();
      // Queued for the moment between the reply and the worker taking it up.
      const std::string state = now.value("state", "");
      if (now.value("stage", "") == "copying" || (state != "running" && state != "queued")) return now;
      std::this_thread::sleep_for(10ms);
    }
    return now;
  };
  json job = ok("POST", "api/vms", request("linux-cloud", "Big one", values, 0));
  json during = copying(job);
  ASSERT_EQ(during.value("stage", ""), "copying") << during.dump();
  EXPECT_GT(during.value("bytes_total", 0LL), 1LL << 30);
  ok("POST", "api/jobs/" + job.value("id", "") + "/cancel");
  json ended = wait_job(job);
  EXPECT_EQ(ended.value("state", ""), "cancelled") << ended.dump();
  EXPECT_FALSE(fs::exists(vm_dir("big-one")));
  EXPECT_EQ(engine->get("api/vms/big-one").status, 404u);

  // The name is free again; an engine stopping mid-copy removes the folder too.
  json again = ok("POST", "api/vms", request("linux-cloud", "Big one", values, 0));
  ASSERT_EQ(copying(again).value("stage", ""), "copying");
  ::kill(engine->pid(), SIGTERM);
  EXPECT_EQ(engine->wait_exit(30s), 0);
  EXPECT_FALSE(fs::exists(vm_dir("big-one")));
  start_engine();
  const json stopped = ok("GET", "api/jobs/" + again.value("id", ""));
  EXPECT_EQ(stopped.value("state", ""), "failed") << stopped.dump();
  EXPECT_EQ(stopped.value("message", ""), "Corrivan's engine stopped before this finished.");
  EXPECT_EQ(engine->get("api/vms/big-one").status, 404u);
}

}  // namespace
}  // namespace cvtest
