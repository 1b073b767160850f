// Configuration saves, previews, caps, disks and media against the real engine
// and real QEMU under TCG.

#include "storage_fixture.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// "a\0b\0" → {"a", "b"}
std::vector<std::string> split_nul(const std::string& raw) {
  // An empty word between two NULs is kept, so "a\0\0b\0" gives three words, while empty input
  // gives none. Dropping empty words would hide an empty argument from the comparisons below.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Linux keeps a process's arguments here, each ended by a NUL, so words with spaces, quotes or
// commas come back exactly as the program got them.
std::vector<std::string> cmdline_of(int pid) { return split_nul(read_text_file("/proc/" + std::to_string(pid) + "/cmdline")); }

// What a real POSIX shell makes of a pasted command line.
std::vector<std::string> shell_words(const std::string& line) {
  // The process id in the name keeps test programs running side by side from overwriting each
  // other's script.
  std::string script = "/tmp/corrivan-words-" + std::to_string(::getpid()) + ".sh";
  // The line is left unquoted so that the shell itself splits and unquotes it. printf repeats its
  // format for each word: qemu 'a b' prints "qemu\0a b\0", which split_nul turns into {"qemu", "a
  // b"}.
  std::ofstream(script) << "printf '%s\\0' " << line << "\n";
  std::string out;
  FILE* p = ::popen(("sh " + script).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell to end, so the script is removed only after it has run. If popen
  // failed, the result is empty and the caller's comparison fails.
  if (p) ::pclose(p);
  ::unlink(script.c_str());
  return split_nul(out);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ConfigEngine : public StorageTest {};

// Holds three forms of one command line against each other: the preview's program and args, its
// command_line as a shell reads it, and the arguments of the running process. All three must be
// the same words in the same order.
TEST_F(ConfigEngine, PreviewIsWhatRunsAndSurvivesAShell) {
  // The comma is special in QEMU's option syntax, the apostrophe and spaces in the shell's. One
  // path therefore tests both kinds of quoting.
  fs::path disk = root.path / "odd,folder" / "it's a disk.qcow2";
  make_qcow2(disk);
  write_machine(root, "box", machine_with_disk("Bob's box, \"the\" one", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e11", disk));
  start_engine();
  // Watching starts before the machine does, so the state change can't slip by between the two.
  EventWatch events(*engine);

  json config = ok("GET", "api/vms/box")["config"];
  json preview = ok("POST", "api/vms/box/preview", config);
  // The program comes first because the shell's words and /proc both count it as word zero.
  std::vector<std::string> want{preview["program"].get<std::string>()};
  for (const auto& a : preview["args"]) want.push_back(a.get<std::string>());
  EXPECT_EQ(shell_words(preview["command_line"].get<std::string>()), want);

  EXPECT_EQ(ok("POST", "api/vms/box/actions/start")["state"], "running");
  auto running = events.wait_state("box", "running");
  ASSERT_TRUE(running) << events.recent();
  EXPECT_EQ(cmdline_of(running->value("pid", 0)), want);
  // QEMU reads a single comma as the start of the next option, so a comma inside a value is
  // doubled: "box, " becomes "box,, ". The quotes stay as they are, since no shell takes part
  // here.
  EXPECT_NE(std::find(want.begin(), want.end(), "guest=Bob's box,, \"the\" one"), want.end());
  ok("POST", "api/vms/box/actions/stop");
}

TEST_F(ConfigEngine, RealCapsAreCachedPerBuild) {
  start_engine();
  // The x86-64 build: qemu-system-i386 has no UEFI firmware descriptors.
  std::string install;
  // Install ids aren't fixed, so the one wanted is found by the end of its path. If no such build
  // is installed, the check below stops the test.
  const json host = engine->get("api/host").json();
  for (const auto& i : host["installs"])
    if (i.value("path", "").ends_with("qemu-system-x86_64")) install = i.value("id", "");
  ASSERT_FALSE(install.empty());
  json caps = ok("GET", "api/caps/" + install);
  // Searches one of the lists in caps. A list that isn't there reads as null, which has no
  // elements, so the answer is false and the check fails without an exception.
  auto has = [&](const char* list, const std::function<bool(const json&)>& pred) {
    return std::any_of(caps[list].begin(), caps[list].end(), pred);
  };
  EXPECT_TRUE(has("machines", [](const json& m) { return m["name"] == "q35"; }));
  EXPECT_TRUE(has("machines", [](const json& m) { return m.value("default", false); }));
  EXPECT_TRUE(has("cpus", [](const json& c) { return c["name"] == "max"; }));
  EXPECT_TRUE(has("devices", [](const json& d) { return d["name"] == "qemu-xhci" && d["category"] == "usb"; }));
  EXPECT_TRUE(has("devices", [](const json& d) { return d["name"] == "e1000" && d["category"] == "network"; }));
  // Displays are plain strings, unlike the objects in the other lists.
  EXPECT_TRUE(has("displays", [](const json& d) { return d == "none"; }));
  // Both flags are needed: firmware able to do Secure Boot but without enrolled keys doesn't
  // satisfy this check. It also depends on the firmware files installed on the computer running
  // the test.
  EXPECT_TRUE(has("firmware", [](const json& f) { return f["secure_boot"] == true && f["enrolled_keys"] == true; }))
      << caps["firmware"].dump();
  EXPECT_TRUE(has("firmware", [](const json& f) { return f["secure_boot"] == false && !f["code"].get<std::string>().empty(); }));
  // Cached on disk, keyed by the binary: a second engine asks no QEMU.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.cache_home() / "corrivan" / "caps"), fs::directory_iterator()), 1);
  // The second answer must equal the first in full, so nothing may be lost or changed on the way
  // through the cache.
  EXPECT_EQ(ok("GET", "api/caps/" + install), caps);

  auto missing = call("GET", "api/caps/sys-nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["error"], "There's no QEMU sys-nothing.");
}

// Three machines cover the parts that need more than QEMU itself: UEFI with its own NVRAM file,
// UEFI with Secure Boot, and a TPM backed by a separate swtpm process.
TEST_F(ConfigEngine, UefiSecureBootAndTpmMachinesStart) {
  json uefi = tiny_machine("Uefi", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e21");
  // Secure Boot is refused on other machine types, and the secure machine below is copied from
  // this one, so q35 is set here for both.
  uefi["machine"] = "q35";
  uefi["memory_mib"] = 256;
  uefi["firmware"] = {{"kind", "uefi"}};
  json secure = uefi;
  // A copy needs its own name and uuid, or two machines in the same engine would share an
  // identity.
  secure["name"] = "Secure";
  secure["uuid"] = "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e22";
  secure["firmware"] = {{"kind", "uefi-secure"}};
  json tpm = tiny_machine("Tpm", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e23");
  tpm["tpm"] = {{"enabled", true}};
  write_machine(root, "uefi", uefi);
  write_machine(root, "secure", secure);
  write_machine(root, "tpm", tpm);
  start_engine();
  EventWatch events(*engine);

  for (const char* id : {"uefi", "secure", "tpm"}) {
    auto r = call("POST", std::string("api/vms/") + id + "/actions/start");
    ASSERT_EQ(r.status, 200u) << id << ": " << r.body << "\n" << engine->log();
    // The wait is set to a minute for each machine, as these starts have more to prepare than a
    // plain one.
    ASSERT_TRUE(events.wait_state(id, "running", 60s)) << id << "\n" << events.recent();
  }
  EXPECT_TRUE(fs::exists(vm_dir("uefi") / "nvram.fd"));
  EXPECT_GT(fs::file_size(vm_dir("secure") / "nvram.fd"), 0u);
  // The firmware is attached as a flash drive, so "info block" lists its file. The exact name ties
  // this check to the firmware package on the computer running the test.
  std::string block = ok("POST", "api/vms/secure/monitor", {{"command", "info block"}})["output"];
  EXPECT_NE(block.find("OVMF_CODE_4M.ms.fd"), std::string::npos) << block;
  // QEMU talks to swtpm over its socket.
  std::string info = ok("POST", "api/vms/tpm/monitor", {{"command", "info tpm"}})["output"];
  EXPECT_NE(info.find("tpm-crb"), std::string::npos) << info;
  EXPECT_NE(info.find("emulator"), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(vm_dir("tpm") / "tpm"));
  for (const char* id : {"uefi", "secure", "tpm"}) ok("POST", std::string("api/vms/") + id + "/actions/stop");
}

// Follows one running machine through four media changes: a disc put in live, a save based on an
// older copy, a drive QEMU doesn't have yet, and an eject. After each, the stored configuration is
// checked as well as the reply.
TEST_F(ConfigEngine, LiveMediaWinOverAStaleSave) {
  fs::path iso = root.path / "disc one.iso";
  // One CD sector of filler is enough: the guest isn't expected to read it, QEMU only has to open
  // the file.
  std::ofstream(iso) << std::string(2048, 'x');
  json c = tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e31");
  c["cdroms"] = {{{"id", "cd-00000001"}, {"bus", "sata"}, {"file", nullptr}}};
  write_machine(root, "box", c);
  start_engine();
  EventWatch events(*engine);
  ok("POST", "api/vms/box/actions/start");
  ASSERT_TRUE(events.wait_state("box", "running")) << events.recent();
  // Taken before the disc goes in, so its drive still has a null file. This is what a settings
  // window left open would send back.
  json stale = ok("GET", "api/vms/box")["config"];

  EXPECT_EQ(ok("POST", "api/vms/box/cdroms/0/media", {{"file", iso.string()}}),
            json({{"live", true}, {"warnings", json::array()}}));
  std::string block = ok("POST", "api/vms/box/monitor", {{"command", "info block"}})["output"];
  EXPECT_NE(block.find(iso.string()), std::string::npos) << block;

  stale["name"] = "Box renamed";  // sent with the drive still empty
  EXPECT_EQ(ok("PUT", "api/vms/box/config", stale)["ok"], true);
  // The name from the save is taken over but its null file is not; otherwise the stored machine
  // would lose a disc that the running guest still has.
  EXPECT_EQ(stored("box")["cdroms"][0]["file"], iso.string());
  EXPECT_EQ(stored("box")["name"], "Box renamed");

  // A drive added since the start is stored for the next one.
  json more = ok("GET", "api/vms/box")["config"];
  // It has no id and comes after the first drive, so it is drive 1 in the configuration while the
  // running QEMU has only drive 0.
  more["cdroms"].push_back({{"bus", "sata"}, {"file", nullptr}, {"label", ""}, {"boot_index", nullptr}});
  ASSERT_EQ(ok("PUT", "api/vms/box/config", more)["ok"], true);
  // Not an error: the disc is stored, live is false because there is no such drive in QEMU, and
  // the warning says when the guest will see it.
  EXPECT_EQ(ok("POST", "api/vms/box/cdroms/1/media", {{"file", iso.string()}}),
            json({{"live", false}, {"warnings", {"The guest sees this drive after a restart."}}}));
  EXPECT_EQ(stored("box")["cdroms"][1]["file"], iso.string());

  // A null file ejects. It must reach both the running QEMU and the stored file, or the disc would
  // be back at the next start.
  EXPECT_EQ(ok("POST", "api/vms/box/cdroms/0/media", {{"file", nullptr}})["live"], true);
  block = ok("POST", "api/vms/box/monitor", {{"command", "info block"}})["output"];
  EXPECT_NE(block.find("not inserted"), std::string::npos) << block;
  EXPECT_TRUE(stored("box")["cdroms"][0]["file"].is_null());
  ok("POST", "api/vms/box/actions/stop");
}

TEST_F(ConfigEngine, SaveKeepsWhatTheEngineOwnsAndProbesFormatsOnce) {
  fs::path raw = vm_dir("box") / "data.img";
  // The image is made before the machine is written, so its folder has to be created here.
  fs::create_directories(raw.parent_path());
  qemu_img({"create", "-q", "-f", "raw", raw.string(), "8M"});
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e41"));
  start_engine();
  json c = ok("GET", "api/vms/box")["config"];
  // The next lines mix what the engine must refuse to change, the uuid, with what it must keep:
  // the notes, a member it doesn't know, and a disk that has neither an id nor a format.
  c["uuid"] = "00000000-0000-4000-8000-000000000000";
  c["notes"] = "mine";
  c["future_member"] = {{"nested", {1, 2}}};
  c["disks"] = {{{"file", raw.string()}, {"format", nullptr}, {"bus", "sata"}}};
  json reply = ok("PUT", "api/vms/box/config", c);
  json s = stored("box");
  // The reply holds the object as stored, with what the engine gave it (the
  // new disk's id), so that the next save sends that back.
  EXPECT_EQ(reply, json({{"ok", true}, {"errors", json::array()}, {"warnings", json::array()}, {"config", s}}));
  // The save succeeds, yet the sent uuid is dropped without an error and the old one stays.
  EXPECT_EQ(s["uuid"], "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e41");
  EXPECT_EQ(s["future_member"], c["future_member"]);
  // The result of the probe goes into its own member, detected_format, so it can be told from a
  // format the user chose.
  EXPECT_EQ(s["disks"][0]["detected_format"], "raw");
  EXPECT_EQ(s["disks"][0]["id"].get<std::string>().rfind("disk-", 0), 0u);
  EXPECT_EQ(ok("GET", "api/vms/box")["config"], s);
  // The preview tells QEMU the probed format, so it never guesses.
  json preview = ok("POST", "api/vms/box/preview", s);
  EXPECT_NE(preview["command_line"].get<std::string>().find(",format=raw"), std::string::npos);

  // A missing file is this computer's problem: saved, with a warning.
  c = s;
  c["disks"][0]["file"] = (root.path / "gone.qcow2").string();
  reply = ok("PUT", "api/vms/box/config", c);
  // A path that isn't absolute refuses the save, but an absolute path to a missing file doesn't:
  // the file may lie on a drive that isn't mounted just now.
  EXPECT_EQ(reply["ok"], true);
  // Messages count from 1 while the JSON list counts from 0, so disks[0] is "Disk 1".
  EXPECT_EQ(reply["warnings"][0], "Disk 1's file " + (root.path / "gone.qcow2").string() + " is missing.");
}

// Each refused configuration leaves config.json exactly as it was.
TEST_F(ConfigEngine, RefusedSavesWriteNothing) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e51"));
  start_engine();
  // Read after the engine has started, so that anything written during the start belongs to the
  // text compared below.
  const std::string before = read_text_file(config_file("box"));
  const json base = json::parse(before);
  // patch holds just the members that make the configuration bad, and error is the full message
  // expected. The messages are shown to users, so a change of wording has to be made here too.
  struct Case {
    const char* name;
    const char* patch;
    const char* error;
  };
  std::vector<Case> cases{
      {"blank name", R"({"name":"   "})", "Give the virtual machine a name."},
      {"no memory", R"({"memory_mib":0})", "Give it some memory."},
      {"memory beyond any computer", R"({"memory_mib":9007199254740993})",
       "The memory (memory_mib) is more than any computer has."},
      {"cpu option smuggled", R"({"cpu":{"model":"max,nosuchprop=1"}})",
       "The processor model (cpu.model) may hold only letters, digits, \".\", \"_\" and \"-\"."},
      {"machine property", R"({"machine":"dumpdtb=/x"})",
       "The machine type (machine) may hold only letters, digits, \".\", \"_\" and \"-\"."},
      {"sockets", R"({"cpu":{"sockets":65}})", "Sockets must be 1 to 64."},
      {"cores", R"({"cpu":{"cores":300,"sockets":1}})", "Cores must be 1 to 256."},
      {"threads", R"({"cpu":{"threads":9}})", "Threads must be 1 to 8."},
      {"cpu flag", R"({"cpu":{"flags":["avx2;rm"]}})", "The processor flag avx2;rm isn't +name, -name or name=value."},
      {"no accelerator", R"({"accel":{"mode":"explicit","list":[]}})", "List at least one accelerator to try."},
      {"firmware kind", R"({"firmware":{"kind":"coreboot"}})", "The firmware must be bios, uefi or uefi-secure, not coreboot."},
      {"secure boot on pc", R"({"firmware":{"kind":"uefi-secure"}})", "Secure Boot needs the q35 machine type."},
      {"relative firmware", R"({"firmware":{"kind":"uefi","code":"ovmf.fd"}})",
       "The firmware file must be a full path, starting with /."},
      {"vars outside", R"({"firmware":{"kind":"uefi","vars":"../../nvram.fd"}})",
       "The NVRAM file (firmware.vars) must stay inside the machine's folder."},
      {"disk format", R"({"disks":[{"file":"/x.img","format":"vhd"}]})",
       "Disk 1's format must be qcow2, raw, vmdk, vhdx or vdi, not vhd."},
      {"disk bus", R"({"disks":[{"file":"/x.img","format":"raw","bus":"floppy"}]})",
       "Disk 1's bus must be virtio, sata, nvme, scsi or usb, not floppy."},
      {"disk cache", R"({"disks":[{"file":"/x.img","format":"raw","cache":"fast"}]})",
       "Disk 1's cache mode fast isn't one QEMU knows."},
      {"relative disk", R"({"disks":[{"file":"x.img"}]})", "Disk 1's file must be a full path, starting with /."},
      {"cdrom bus", R"({"cdroms":[{"bus":"virtio"}]})", "CD-ROM 1's bus must be sata, scsi or usb, not virtio."},
      {"boot positions", R"({"cdroms":[{"boot_index":0},{"boot_index":0}]})", "Two drives have boot position 0."},
      {"boot position range", R"({"cdroms":[{"boot_index":100}]})", "CD-ROM 1's boot position must be 0 to 99."},
      {"display", R"({"display":{"device":"hologram"}})", "The display hologram isn't one Corrivan knows."},
      {"nic model", R"({"nics":[{"model":"e1000,romfile=/etc/shadow"}]})",
       "Network card 1's model (nics[0].model) may hold only letters, digits, \".\", \"_\" and \"-\"."},
      {"multicast mac", R"({"nics":[{"mac":"01:00:5e:00:00:01"}]})",
       "Network card 1's MAC address 01:00:5e:00:00:01 is a multicast address."},
      {"bad mac", R"({"nics":[{"mac":"52:54:00"}]})", "Network card 1's MAC address 52:54:00 isn't six pairs of hex digits."},
      {"duplicate mac", R"({"nics":[{"mac":"52:54:00:00:00:01"},{"mac":"52:54:00:00:00:01"}]})",
       "Two network cards have the MAC address 52:54:00:00:00:01."},
      {"forward proto", R"({"nics":[{"forwards":[{"proto":"sctp","guest_port":1}]}]})",
       "Network card 1: a forward's protocol must be tcp or udp, not sctp."},
      {"forward address", R"({"nics":[{"forwards":[{"host_addr":"localhost","guest_port":22}]}]})",
       "Network card 1: the forward address localhost isn't an IP address."},
      {"guest port", R"({"nics":[{"forwards":[{"guest_port":70000}]}]})",
       "Network card 1: a forward's guest port must be 1 to 65535."},
      {"host port", R"({"nics":[{"forwards":[{"guest_port":22,"host_port":-1}]}]})",
       "Network card 1: a forward's host port must be 0 to 65535."},
      {"stuck pause", R"({"behaviour":{"on_stuck_pause":"panic"}})",
       "What to do when it pauses by itself must be ask, relaunch or ignore, not panic."},
      {"control character", R"({"name":"a\u001bb"})", "The name holds a control character."},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh copy of the valid configuration, so no fault carries over. A
    // merge patch changes objects member by member but replaces lists whole:
    // {"cpu":{"sockets":65}} keeps the other cpu members, while "disks" becomes exactly the list
    // given.
    json c = base;
    c.merge_patch(json::parse(k.patch));
    auto r = call("PUT", "api/vms/box/config", c);
    // A refused save is still an answered call: the status is 200 and "ok" is false with the
    // errors listed. The preview has nothing to show for such a configuration and gives 400.
    ASSERT_EQ(r.status, 200u) << k.name;
    json reply = r.json();
    EXPECT_EQ(reply["ok"], false) << k.name;
    // One patch can cause several errors, so the expected one may stand anywhere in the list.
    EXPECT_NE(std::find(reply["errors"].begin(), reply["errors"].end(), json(k.error)), reply["errors"].end())
        << k.name << ": " << reply["errors"].dump();
    EXPECT_EQ(read_text_file(config_file("box")), before) << k.name;
    // The preview refuses the same configuration with its first error.
    EXPECT_EQ(call("POST", "api/vms/box/preview", c).status, 400u) << k.name;
  }
  EXPECT_EQ(call("PUT", "api/vms/nobody/config", base).status, 404u);
  // A body that isn't an object can't be a configuration, so it gets a 400 rather than a list of
  // errors.
  EXPECT_EQ(call("PUT", "api/vms/box/config", json::array()).status, 400u);
  EXPECT_EQ(read_text_file(config_file("box")), before);
}

// Summaries never show a wrapped or negative number; a start says why it can't.
TEST_F(ConfigEngine, SummaryNumbersAndStartRefusals) {
  json huge = tiny_machine("Huge", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e61");
  // 2^62 sockets times 4 cores is 2^64, which would wrap to 0 in 64 bits. The summary stops at the
  // largest 64-bit value instead, and negative memory shows as 0.
  huge["cpu"] = {{"sockets", std::int64_t{1} << 62}, {"cores", 4}, {"threads", 1}};
  huge["memory_mib"] = -64;
  json smuggled = tiny_machine("Smuggled", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e62");
  smuggled["cpu"]["model"] = "max,nosuchprop=1";
  // Both are written straight to disk, since a save through the engine would refuse them. A file
  // edited by hand arrives the same way, so a start has to check the configuration again.
  write_machine(root, "huge", huge);
  write_machine(root, "smuggled", smuggled);
  start_engine();
  json vm = ok("GET", "api/vms/huge")["vm"];
  EXPECT_EQ(vm["vcpus"], INT64_MAX);
  EXPECT_EQ(vm["memory_mib"], 0);
  auto r = call("POST", "api/vms/huge/actions/start");
  EXPECT_EQ(r.status, 409u);
  auto s = call("POST", "api/vms/smuggled/actions/start");
  EXPECT_EQ(s.status, 409u);
  // The same sentence a save gives for this model, so both paths apply the same rule.
  EXPECT_EQ(s.json()["error"], "The processor model (cpu.model) may hold only letters, digits, \".\", \"_\" and \"-\".");
  // The refusals must come before QEMU is launched; a process left under this root would mean that
  // a start got too far.
  EXPECT_TRUE(qemu_pids_under(root.path).empty());
}

TEST_F(ConfigEngine, DisksAreMadeFreshAndOnlyGrow) {
  write_machine(root, "box", tiny_machine("Box", "4b8f3c3e-7d3a-4c1e-9a3e-2f6b1c0d9e71"));
  const std::string detached = "a disk the user detached";
  // The file is in the machine's folder but not in its configuration. Choosing a name from the
  // configuration alone would give disk0.qcow2 and overwrite it.
  std::ofstream(vm_dir("box") / "disk0.qcow2") << detached;
  start_engine();

  json made = ok("POST", "api/vms/box/disks", {{"size_gib", 2}, {"format", "qcow2"}, {"bus", "sata"}});
  // index is the place in the configuration's list, not the number in the file name: this is the
  // first disk, index 0, but disk0.qcow2 is taken, so the file is disk1.qcow2.
  EXPECT_EQ(made, json({{"index", 0}, {"file", (vm_dir("box") / "disk1.qcow2").string()}}));
  EXPECT_EQ(read_text_file(vm_dir("box") / "disk0.qcow2"), detached);
  json disk = stored("box")["disks"][0];
  EXPECT_EQ(disk["format"], "qcow2");
  EXPECT_EQ(disk["bus"], "sata");
  EXPECT_EQ(disk["discard"], true);
  EXPECT_TRUE(disk["cache"].is_null() && disk["boot_index"].is_null());
  // Under 1 MiB on disk for a 2 GiB disk: the space is taken as the guest writes.
  EXPECT_LT(fs::file_size(vm_dir("box") / "disk1.qcow2"), 1u << 20);  // sparse
  json raw = ok("POST", "api/vms/box/disks", {{"size_gib", 1}, {"format", "raw"}, {"bus", "virtio"}});
  // Raw disks end in .img, and disk0.img is free although disk0.qcow2 isn't, so the number starts
  // at 0 again for this ending.
  EXPECT_EQ(raw["file"], (vm_dir("box") / "disk0.img").string());

  // The path counts disks from 0 and the job's title from 1, so disks/0 is "disk 1 of Box". The
  // result is then checked with qemu-img and not only by the job's word.
  json job = run_job("POST", "api/vms/box/disks/0/resize", {{"size_gib", 3}});
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["result"], json({{"size_gib", 3}}));
  EXPECT_EQ(job["title"], "Making disk 1 of Box larger");
  EXPECT_NE(qemu_img({"info", (vm_dir("box") / "disk1.qcow2").string()}).find("3 GiB"), std::string::npos);
  // The size asked for is the present one, 3 GiB, so this pins the limit: a new size must be
  // larger, not just no smaller.
  auto shrink = call("POST", "api/vms/box/disks/0/resize", {{"size_gib", 3}});
  EXPECT_EQ(shrink.status, 400u);
  EXPECT_EQ(shrink.json(), json({{"error", "Disks only grow: this one is already 3 GiB."}, {"field", "size_gib"}}));

  EventWatch events(*engine);
  ok("POST", "api/vms/box/actions/start");
  ASSERT_TRUE(events.wait_state("box", "running")) << events.recent();
  // 4 GiB would be a valid size for the stopped machine, so only the running QEMU can be the
  // reason for the 409.
  auto busy = call("POST", "api/vms/box/disks/0/resize", {{"size_gib", 4}});
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.json()["error"], "Stop the virtual machine first: its disk is in use.");
  // Adding works while it runs; the guest sees it after a restart.
  EXPECT_EQ(call("POST", "api/vms/box/disks", {{"size_gib", 1}, {"format", "qcow2"}, {"bus", "virtio"}}).status, 200u);
  ok("POST", "api/vms/box/actions/stop");
}

}  // namespace
}  // namespace cvtest
