/*
 * Checks build_argv, which turns a machine's JSON configuration into a plan: QEMU's arguments,
 * errors, warnings, missing files and port forwards. A typical test takes tiny(), changes or
 * merges a few members, and builds with tcg_host(), paths() and a callback that says whether a
 * file exists. A refused configuration is judged by the text of its errors, an accepted one by its
 * flag and value pairs. Other tests cover the helpers around the plan, such as the CPU and memory
 * counts, the quoted command line, and explain_start_failure, which needs the owners of a finished
 * plan.
 */
#include "config/qemu_argv.hpp"
#include "vm/start_failure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace cvd {
namespace {

using nlohmann::json;

// These two take the place of a look at the disk. With always no file is missing, so errors come
// from elsewhere; never is for tests about missing files.
bool always(const std::string&) { return true; }
bool never(const std::string&) { return false; }

// A host with nothing but software emulation and an empty firmware list. It is returned by value,
// so a test can change its copy to add KVM, firmware or caps.
ArgvHost tcg_host() { return {"/usr/bin/qemu-system-x86_64", {"tcg"}, false, 8192, 4, {}}; }
// The machine's id, its folder and its run folder, in that order. The id feeds derived_mac, the
// logs and relative disk files go below the folder, and the sockets and the pid file go in the run
// folder.
ArgvPaths paths() { return {"box", "/data/vms/box", "/run/vms/abc"}; }

// The explicit tcg list matches tcg_host(), so a plan made from this doesn't fall back to another
// accelerator.
json tiny() {
  return json::parse(R"({"name":"Box","uuid":"0b5f1e6a-7a43-4c38-9d55-1c2b3a4d5e6f","memory_mib":64,
    "accel":{"mode":"explicit","list":["tcg"]},"display":{"device":"std","vnc":true}})");
}

// Index of the value following `flag`, matched by a predicate on the value.
bool has_pair(const ArgvPlan& p, const std::string& flag, const std::string& value) {
  // Flags such as -device and -chardev occur many times, so the search goes on past a flag whose
  // value differs. Comparing i + 1 with the size also ends the loop at once for an empty list,
  // where size() - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
    if (p.args[i] == flag && p.args[i + 1] == value) return true;
  return false;
}

// An absent value gives args.size(), which the presence checks compare with; in a less-than
// comparison it counts as coming after each real argument.
std::size_t index_of(const ArgvPlan& p, const std::string& value) {
  return static_cast<std::size_t>(std::find(p.args.begin(), p.args.end(), value) - p.args.begin());
}

TEST(QemuArgv, TinyTestMachineHasEverythingAStartNeeds) {
  ArgvPlan p = build_argv(tiny(), tcg_host(), paths(), always);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  EXPECT_EQ(p.program, "/usr/bin/qemu-system-x86_64");
  EXPECT_EQ(p.accel, "tcg");
  EXPECT_FALSE(p.accel_fell_back);
  // Order isn't checked here, only that each flag is directly followed by its value. The QMP
  // socket has wait=off so that QEMU goes on starting without waiting for a client to connect.
  std::vector<std::pair<std::string, std::string>> want{
      {"-name", "guest=Box"},
      {"-uuid", "0b5f1e6a-7a43-4c38-9d55-1c2b3a4d5e6f"},
      {"-machine", "q35"},
      {"-accel", "tcg"},
      {"-cpu", "max"},
      {"-smp", "cpus=1,sockets=1,cores=1,threads=1"},
      {"-m", "64"},
      {"-device", "VGA"},
      {"-vnc", "unix:/run/vms/abc/vnc.sock"},
      {"-display", "none"},
      {"-rtc", "base=utc"},
      {"-chardev", "socket,id=qmp,path=/run/vms/abc/qmp.sock,server=on,wait=off"},
      {"-mon", "chardev=qmp,mode=control"},
      {"-chardev", "null,id=ser0,logfile=/data/vms/box/logs/serial.log,logappend=on"},
      {"-serial", "chardev:ser0"},
      {"-pidfile", "/run/vms/abc/qemu.pid"},
      {"-msg", "timestamp=on"},
  };
  for (const auto& [flag, value] : want) EXPECT_TRUE(has_pair(p, flag, value)) << flag << " " << value;
  // These two flags take no value, so has_pair can't look for them. They keep QEMU from adding
  // default devices and from reading the user configuration files, which would put things in the
  // machine that the plan doesn't list.
  EXPECT_NE(index_of(p, "-nodefaults"), p.args.size());
  EXPECT_NE(index_of(p, "-no-user-config"), p.args.size());
}

TEST(QemuArgv, CommasAreDoubledInsideOptionValues) {
  json c = tiny();
  // QEMU splits an option value at commas and reads two in a row as a literal one. The name, the
  // disk file and the machine folder reach different options, so each is tried with a comma of its
  // own.
  c["name"] = "a,b";
  c["disks"] = json::array({{{"id", "d1"}, {"file", "/x/my,disk.qcow2"}, {"format", "qcow2"}}});
  ArgvPaths odd{"box", "/data/v,ms/box", "/run/vms/abc"};
  ArgvPlan p = build_argv(c, tcg_host(), odd, always);
  ASSERT_TRUE(p.errors.empty());
  EXPECT_TRUE(has_pair(p, "-name", "guest=a,,b"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-d1,file=/x/my,,disk.qcow2,format=qcow2"));
  EXPECT_TRUE(has_pair(p, "-chardev", "null,id=ser0,logfile=/data/v,,ms/box/logs/serial.log,logappend=on"));
}

TEST(QemuArgv, AcceleratorChoice) {
  // Two facts about the host are kept apart: whether /dev/kvm is there, and which accelerators
  // work. Auto counts as fallen back only when the device is there but can't be used; an explicit
  // list does when an entry after its first is taken.
  struct Case {
    const char* name;
    json accel;
    std::vector<std::string> usable;
    bool kvm_present;
    std::string want;  // "" = error
    bool fell_back;
  };
  // The third row gives an empty object, so a missing mode acts as auto. Auto always has tcg to
  // end on in these rows, while an explicit list that is empty or has no usable entry is an error.
  std::vector<Case> cases{
      {"auto takes kvm when usable", {{"mode", "auto"}}, {"kvm", "tcg"}, true, "kvm", false},
      {"auto without /dev/kvm is no fallback", {{"mode", "auto"}}, {"tcg"}, false, "tcg", false},
      {"auto with unusable /dev/kvm falls back", json::object(), {"tcg"}, true, "tcg", true},
      {"explicit takes first that works", {{"mode", "explicit"}, {"list", {"kvm", "tcg"}}}, {"tcg"}, false, "tcg", true},
      {"explicit first works", {{"mode", "explicit"}, {"list", {"tcg"}}}, {"tcg"}, false, "tcg", false},
      {"explicit empty list", {{"mode", "explicit"}, {"list", json::array()}}, {"tcg"}, false, "", false},
      {"explicit nothing works", {{"mode", "explicit"}, {"list", {"kvm"}}}, {"tcg"}, false, "", false},
  };
  for (const auto& k : cases) {
    json c = tiny();
    c["accel"] = k.accel;
    ArgvHost h = tcg_host();
    h.accels = k.usable;
    h.kvm_present = k.kvm_present;
    ArgvPlan p = build_argv(c, h, paths(), always);
    if (k.want.empty()) {
      // A refused plan has no accelerator worth comparing, so the row ends here.
      EXPECT_FALSE(p.errors.empty()) << k.name;
      continue;
    }
    EXPECT_TRUE(p.errors.empty()) << k.name;
    EXPECT_EQ(p.accel, k.want) << k.name;
    EXPECT_EQ(p.accel_fell_back, k.fell_back) << k.name;
    // The default CPU model follows the accelerator that was taken, not the one asked for: host
    // needs hardware virtualisation, so tcg gets max.
    EXPECT_TRUE(has_pair(p, "-cpu", k.want == "kvm" ? "host" : "max")) << k.name;
  }
}

TEST(QemuArgv, ForwardsAndDerivedMac) {
  json c = tiny();
  c["nics"] = json::parse(R"([{"model":"e1000","forwards":[
      {"label":"SSH","guest_port":22},
      {"proto":"udp","host_addr":"::1","host_port":5353,"guest_port":53}]},
      {"forwards":[{"label":"Web","guest_port":80}]},
      {}])");
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  // Each card has a subnet of its own, so the guest takes a different address
  // on each and answers a forward through the card it came in on.
  EXPECT_TRUE(has_pair(p, "-netdev",
                       "user,id=net0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:0-:22,hostfwd=udp:[::1]:5353-:53"));
  EXPECT_TRUE(has_pair(p, "-netdev", "user,id=net1,net=10.0.3.0/24,hostfwd=tcp:127.0.0.1:0-:80"));
  EXPECT_TRUE(has_pair(p, "-netdev", "user,id=net2,net=10.0.4.0/24"));
  // A second call with the same id and index must give the address in the plan, so nothing random
  // may go into it; the index keeps two cards of one machine apart.
  std::string mac = derived_mac("box", 0);
  EXPECT_EQ(mac.rfind("52:54:00:", 0), 0u);
  EXPECT_NE(mac, derived_mac("box", 1));
  EXPECT_TRUE(has_pair(p, "-device", "e1000,netdev=net0,mac=" + mac));
  EXPECT_TRUE(has_pair(p, "-device", "virtio-net-pci,netdev=net1,mac=" + derived_mac("box", 1)));
  // The forwards of the cards are put in one list, in card order: two from the first card, then
  // one from the second. Their netdev tells which card each belongs to.
  ASSERT_EQ(p.forwards.size(), 3u);
  EXPECT_EQ(p.forwards[0].label, "SSH");
  EXPECT_EQ(p.forwards[0].host_port, 0);
  EXPECT_EQ(p.forwards[0].netdev, "net0");
  EXPECT_EQ(p.forwards[1].proto, "udp");
  EXPECT_EQ(p.forwards[2].netdev, "net1");

  c["nics"] = json::array();
  for (int i = 0; i < 255; ++i) c["nics"].push_back(json::object());
  p = build_argv(c, tcg_host(), paths(), always);
  ASSERT_FALSE(p.errors.empty());
  EXPECT_EQ(p.errors.front(), "A machine has at most 254 network cards.");
}

TEST(QemuArgv, DrivesBusesAndBootOrder) {
  json c = tiny();
  // d1 states no format, so the detected raw is used. It sits on nvme and takes no SATA port,
  // which is why the first CD-ROM below gets ahci0.1, next after d0.
  c["disks"] = json::parse(R"([
      {"id":"d0","file":"/d/a.qcow2","format":"qcow2","bus":"sata","boot_index":1,"discard":true},
      {"id":"d1","file":"/d/b.img","detected_format":"raw","bus":"nvme","readonly":true}])");
  c["cdroms"] = json::parse(R"([{"id":"c0","file":"/d/os.iso","boot_index":0},{"id":"c1"}])");
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  // QEMU creates devices in the order of the command line, so the controller has to come before a
  // drive that names its bus.
  EXPECT_LT(index_of(p, "ahci,id=ahci0"), index_of(p, "ide-hd,bus=ahci0.0,drive=drv-d0,id=d0,bootindex=1"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-d0,file=/d/a.qcow2,format=qcow2,discard=unmap"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-d1,file=/d/b.img,format=raw,readonly=on"));
  EXPECT_TRUE(has_pair(p, "-device", "nvme,serial=d1,drive=drv-d1,id=d1"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-c0,media=cdrom,readonly=on,file=/d/os.iso,format=raw"));
  EXPECT_TRUE(has_pair(p, "-device", "ide-cd,bus=ahci0.1,drive=drv-c0,id=c0,bootindex=0"));
  // A drive without a disc still gets its -drive, with no file or format, so the guest sees an
  // empty drive.
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-c1,media=cdrom,readonly=on"));
  // The SATA disk and the CD-ROMs share one controller; a second with the same id would be refused
  // by QEMU.
  EXPECT_EQ(std::count(p.args.begin(), p.args.end(), "ahci,id=ahci0"), 1);
}

TEST(QemuArgv, RefusedConfigurations) {
  struct Case {
    const char* name;
    const char* patch;  // merged into the tiny machine
    const char* error_part;
  };
  // Several rows sit just past a rule: 65 sockets where 64 is the limit, port 70000 where ports
  // end at 65535, and a MAC starting with 01, whose lowest bit marks multicast. Disks and CD-ROMs
  // share one boot order, so position 0 on both is a duplicate.
  std::vector<Case> cases{
      {"blank name", R"({"name":"  "})", "name"},
      {"control character in name", R"({"name":"a\u0007b"})", "control character"},
      {"no memory", R"({"memory_mib":0})", "memory"},
      {"too many sockets", R"({"cpu":{"sockets":65}})", "Sockets must be 1 to 64"},
      {"unknown firmware", R"({"firmware":{"kind":"coreboot"}})", "firmware"},
      {"unknown display", R"({"display":{"device":"hologram"}})", "display"},
      {"unknown disk bus", R"({"disks":[{"file":"/a","bus":"floppy"}]})", "bus"},
      {"duplicate boot index", R"({"disks":[{"file":"/a","boot_index":0}],"cdroms":[{"boot_index":0}]})", "boot position 0"},
      {"multicast mac", R"({"nics":[{"mac":"01:00:5e:00:00:01"}]})", "multicast"},
      {"duplicate mac", R"({"nics":[{"mac":"52:54:00:00:00:01"},{"mac":"52:54:00:00:00:01"}]})", "Two network cards"},
      {"forward to a host name", R"({"nics":[{"forwards":[{"host_addr":"localhost","guest_port":22}]}]})", "IP address"},
      {"guest port out of range", R"({"nics":[{"forwards":[{"guest_port":70000}]}]})", "guest port"},
      {"bad proto", R"({"nics":[{"forwards":[{"proto":"sctp","guest_port":1}]}]})", "tcp or udp"},
      {"bad cpu flag", R"({"cpu":{"flags":["avx2"]}})", "flag"},
      {"stuck pause word", R"({"behaviour":{"on_stuck_pause":"panic"}})", "pauses by itself"},
  };
  for (const auto& k : cases) {
    json c = tiny();
    // A merge patch joins objects member by member but replaces arrays whole, so a row's disks or
    // nics are the only ones the machine has.
    c.merge_patch(json::parse(k.patch));
    ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
    // This has to be fatal, since the message below reads errors.front().
    ASSERT_FALSE(p.errors.empty()) << k.name;
    bool found = std::any_of(p.errors.begin(), p.errors.end(),
                             [&](const std::string& e) { return e.find(k.error_part) != std::string::npos; });
    EXPECT_TRUE(found) << k.name << ": " << p.errors.front();
  }
}

TEST(QemuArgv, MissingFilesAreNamedForTheProblem) {
  json c = tiny();
  c["disks"] = json::parse(R"([{"file":"/gone/a.qcow2","format":"qcow2"}])");
  c["cdroms"] = json::parse(R"([{},{"file":"/gone/b.iso"}])");
  ArgvPlan p = build_argv(c, tcg_host(), paths(), never);
  // The first CD-ROM has no file, so nothing of it can be missing, yet it still counts in the
  // numbering: the second entry is named CD-ROM 2.
  ASSERT_EQ(p.missing.size(), 2u);
  EXPECT_EQ(p.errors.front(), "Disk 1's file /gone/a.qcow2 is missing.");
  EXPECT_EQ(p.missing[1].what, "CD-ROM 2's disc");
}

TEST(QemuArgv, UsbDeviceWithoutControllerAddsOne) {
  json c = tiny();
  c["usb"] = {{"tablet", true}};
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  // The tablet needs a USB bus that already exists when QEMU reaches it. The controller wasn't in
  // the configuration, so adding it is told in the one warning.
  EXPECT_LT(index_of(p, "qemu-xhci,id=usb0"), index_of(p, "usb-tablet"));
  EXPECT_EQ(p.warnings.size(), 1u);
}

TEST(QemuArgv, ExtrasComeLastAndVerbatim) {
  json c = tiny();
  // Each entry stays one argument of its own, so the space neither splits it nor gets quotes.
  c["extra_args"] = {"-kernel", "/tmp/k with space"};
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  ASSERT_GE(p.args.size(), 2u);
  EXPECT_EQ(p.args[p.args.size() - 2], "-kernel");
  EXPECT_EQ(p.args.back(), "/tmp/k with space");
}

TEST(QemuArgv, CommandLineQuotesWhatAShellWouldRead) {
  // A single quote can't stand inside single quotes, so the quoting is closed, an escaped quote is
  // added and the quoting opens again. Words without special characters stay bare.
  EXPECT_EQ(command_line("/usr/bin/qemu", {"-name", "guest=it's", "-m", "64", "a b", "$(x)"}),
            "/usr/bin/qemu -name 'guest=it'\\''s' -m 64 'a b' '$(x)'");
}

}  // namespace
}  // namespace cvd

namespace cvd {
namespace {

// Looks through the whole list, so a test doesn't depend on which of several errors comes first.
bool mentions(const ArgvPlan& p, const std::string& part) {
  return std::any_of(p.errors.begin(), p.errors.end(),
                     [&](const std::string& e) { return e.find(part) != std::string::npos; });
}

// QEMU splits -cpu at its first comma and reads -machine and -device values
// as properties (or JSON), so ",," can't protect these names.
TEST(QemuArgv, OnlyPlainNamesWhereQemuReadsOptionsBeforeAnyValue) {
  struct Case {
    const char* name;
    const char* patch;
    const char* member;  // named in the error
  };
  std::vector<Case> cases{
      {"cpu property smuggled in", R"({"cpu":{"model":"max,nosuchprop=1"}})", "cpu.model"},
      {"machine property", R"({"machine":"dumpdtb=/x"})", "machine"},
      {"machine with comma", R"({"machine":"pc,accel=kvm"})", "machine"},
      {"nic as a JSON device", R"({"nics":[{"model":"{\"driver\":\"e1000\"}"}]})", "nics[0].model"},
      {"usb controller with options", R"({"usb":{"controller":"qemu-xhci,p2=15"}})", "usb.controller"},
      {"window display with options", R"({"display":{"native_window":"gtk,gl=on"}})", "display.native_window"},
  };
  for (const auto& k : cases) {
    json c = tiny();
    c.merge_patch(json::parse(k.patch));
    ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
    // The parentheses are part of the search, so a short member such as machine isn't found by
    // chance in the wording of another error. Members count from 0 here, as in nics[0], while the
    // drive and card names in messages count from 1.
    EXPECT_TRUE(mentions(p, std::string("(") + k.member + ")")) << k.name << ": " << (p.errors.empty() ? "" : p.errors[0]);
  }
  // Real names hold hyphens, digits and dots, so the check has to let those through.
  json plain = tiny();
  plain.merge_patch(json::parse(R"({"cpu":{"model":"Skylake-Client-v4"},"machine":"pc-q35-7.2"})"));
  EXPECT_TRUE(build_argv(plain, tcg_host(), paths(), always).errors.empty());
}

TEST(QemuArgv, NumbersSaturateAndMemoryHasBounds) {
  json c = tiny();
  // 2^62 sockets times 4 cores is 2^64, which 64 bits can't hold, so the product stops at the
  // largest value instead.
  c["cpu"] = {{"sockets", std::int64_t{1} << 62}, {"cores", 4}, {"threads", 1}};
  EXPECT_EQ(config_vcpus(c), INT64_MAX);  // wrapped to 0 before
  // Fractions are cut off and anything below 1 counts as 1: 2 sockets times 2 cores times 1 thread
  // is 4.
  c["cpu"] = {{"sockets", 2}, {"cores", 2.9}, {"threads", -3}};
  EXPECT_EQ(config_vcpus(c), 4);
  c["cpu"] = "not an object";
  EXPECT_EQ(config_vcpus(c), 1);

  c = tiny();
  // A negative size reads as 0, and the plan then refuses it just like a memory of 0.
  c["memory_mib"] = -512;
  EXPECT_EQ(config_memory_mib(c), 0);
  EXPECT_TRUE(mentions(build_argv(c, tcg_host(), paths(), always), "memory"));
  // 2^53 + 1 is the first whole number that a double can't hold exactly.
  c["memory_mib"] = (std::int64_t{1} << 53) + 1;
  EXPECT_TRUE(mentions(build_argv(c, tcg_host(), paths(), always), "memory_mib"));
  // The largest unsigned 64-bit number would turn into -1 as a signed one; it has to be refused as
  // too large, by the member's name.
  c["memory_mib"] = 18446744073709551615u;
  EXPECT_TRUE(mentions(build_argv(c, tcg_host(), paths(), always), "memory_mib"));
  c["memory_mib"] = 1024.7;  // the application shows it as 1024
  EXPECT_TRUE(has_pair(build_argv(c, tcg_host(), paths(), always), "-m", "1024"));
}

TEST(QemuArgv, PathsReachQemuOnlyInsideFileValues) {
  json c = tiny();
  // The first name looks like an option and the second like a network protocol. Joined to the
  // machine folder both start with a slash, and QEMU looks for a protocol only ahead of the first
  // slash.
  c["disks"] = json::parse(R"([{"id":"d0","file":"-snapshot.qcow2","format":"qcow2"},
                               {"id":"d1","file":"nbd:evil:10809","format":"raw"}])");
  c["cdroms"] = json::parse(R"([{"id":"c0","file":"/isos/a,b.iso"}])");
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  // Relative to the machine folder and absolute: neither an option nor a protocol.
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-d0,file=/data/vms/box/-snapshot.qcow2,format=qcow2"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-d1,file=/data/vms/box/nbd:evil:10809,format=raw"));
  EXPECT_TRUE(has_pair(p, "-drive", "if=none,id=drv-c0,media=cdrom,readonly=on,file=/isos/a,,b.iso,format=raw"));
  for (const auto& a : p.args) EXPECT_NE(a, "-snapshot");

  c = tiny();
  // Unlike a disk file, a relative firmware.code isn't joined to the machine folder but refused.
  c["firmware"] = {{"kind", "uefi"}, {"code", "OVMF_CODE.fd"}, {"vars", "/v/vars.fd"}};
  EXPECT_TRUE(mentions(build_argv(c, tcg_host(), paths(), always), "firmware.code"));
}

TEST(QemuArgv, WhatThisComputerLacksIsKeptApartFromConfigErrors) {
  json c = tiny();
  c["disks"] = json::parse(R"([{"file":"/gone/a.qcow2","format":"qcow2"}])");
  c["tpm"] = {{"enabled", true}};
  c["firmware"] = {{"kind", "uefi"}};
  // The one mistake in the configuration itself: 99 sockets would be refused on any computer,
  // while the other problems depend on what the host has. tcg_host() lists no firmware, which is
  // what makes UEFI fail.
  c["cpu"] = {{"sockets", 99}};
  ArgvHost h = tcg_host();
  h.program.clear();
  h.swtpm = false;
  ArgvPlan p = build_argv(c, h, paths(), never);
  std::vector<std::string> host = p.host_errors;
  ASSERT_EQ(host.size(), 4u);  // no QEMU, no OVMF, no swtpm, a missing disk
  // errors holds both kinds; config_errors takes the host's out, so what is left can be mended by
  // editing the configuration.
  EXPECT_EQ(config_errors(p), std::vector<std::string>{"Sockets must be 1 to 64."});
}

TEST(QemuArgv, CapsTurnUnknownNamesIntoWarnings) {
  auto caps = std::make_shared<ArgvCaps>();
  caps->machines = {"q35", "pc"};
  caps->cpus = {"max", "qemu64"};
  caps->devices = {"virtio-net-pci", "VGA", "qemu-xhci"};
  caps->displays = {"none"};
  ArgvHost h = tcg_host();
  h.caps = caps;
  json c = tiny();
  // Six names that the lists above don't have, one for each expected warning: the machine, the CPU
  // model, the network card, the display device, the window display and the USB controller.
  c.merge_patch(json::parse(R"({"machine":"virt","cpu":{"model":"cortex-a57"},"nics":[{"model":"e1000"}],
      "display":{"device":"qxl-vga","native_window":"gtk"},"usb":{"controller":"nec-usb-xhci"}})"));
  ArgvPlan p = build_argv(c, h, paths(), always);
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.warnings.size(), 6u);
  for (const auto& w : p.warnings) EXPECT_NE(w.find("isn't in this QEMU"), std::string::npos) << w;
  // tiny() comes out as q35, max, VGA and a display of none, which are in the lists, so the same
  // caps say nothing about it.
  EXPECT_TRUE(build_argv(tiny(), h, paths(), always).warnings.empty());
}

// What QEMU would refuse at start is refused by the configuration's own check,
// naming the drives or cards involved; the combinations QEMU takes pass.
TEST(QemuArgv, WhatQemuWouldRefuseIsRefusedFirst) {
  struct Case {
    const char* name;
    const char* patch;  // merged into the tiny machine
    const char* error;  // "" = it starts
  };
  // Images are compared by their full path, so a.img on a disk equals /data/vms/box/a.img in a
  // drive. Sharing is refused as soon as one user can write; a read-only disk and two CD-ROMs may
  // read the same file.
  const std::vector<Case> cases{
      {"read-only IDE disk", R"({"disks":[{"file":"/d/a.qcow2","format":"qcow2"},
          {"file":"/d/b.qcow2","format":"qcow2","bus":"sata","readonly":true}]})",
       "Disk 2 can't be read-only while it's connected as SATA / IDE, which QEMU refuses; connect it as VirtIO or "
       "SCSI, or turn off Read-only."},
      {"read-only on the other buses", R"({"disks":[{"file":"/d/a","format":"raw","readonly":true},
          {"file":"/d/b","format":"raw","bus":"scsi","readonly":true},{"file":"/d/c","format":"raw","bus":"nvme","readonly":true},
          {"file":"/d/d","format":"raw","bus":"usb","readonly":true}]})", ""},
      {"one port on two cards", R"({"nics":[{"forwards":[{"host_port":2222,"guest_port":22}]},
          {"mac":"52:54:00:00:00:09","forwards":[{"host_port":2222,"guest_port":80}]}]})",
       "Network card 1 and Network card 2 both forward port 2222 on 127.0.0.1; give one of them another port."},
      {"one port twice on a card", R"({"nics":[{"forwards":[{"proto":"udp","host_addr":"::1","host_port":53,"guest_port":53},
          {"proto":"udp","host_addr":"0:0::1","host_port":53,"guest_port":5353}]}]})",
       "Network card 1 forwards UDP port 53 (on ::1 and 0:0::1) twice; give one of them another port."},
      {"every address takes the port on each", R"({"nics":[{"forwards":[{"host_port":8080,"guest_port":80},
          {"host_addr":"0.0.0.0","host_port":8080,"guest_port":8080}]}]})",
       "Network card 1 forwards port 8080 (on 127.0.0.1 and 0.0.0.0) twice; give one of them another port."},
      {"ports that don't meet", R"({"nics":[{"forwards":[{"host_port":2222,"guest_port":22},
          {"proto":"udp","host_port":2222,"guest_port":22},{"host_addr":"127.0.0.2","host_port":2222,"guest_port":22},
          {"host_addr":"::","host_port":2222,"guest_port":22},{"host_port":0,"guest_port":80},{"host_port":0,"guest_port":80}]}]})",
       ""},
      {"one image on two drives", R"({"disks":[{"file":"/d/a.qcow2","format":"qcow2"},{"file":"/d/a.qcow2","format":"qcow2"}]})",
       "Disk 1 and Disk 2 use the same file /d/a.qcow2; QEMU opens an image that is written to for one drive only."},
      {"a disk's image in a drive", R"({"disks":[{"file":"a.img","format":"raw"}],"cdroms":[{"file":"/data/vms/box/a.img"}]})",
       "Disk 1 and CD-ROM 1 use the same file /data/vms/box/a.img; QEMU opens an image that is written to for one "
       "drive only."},
      {"one image read by two", R"({"disks":[{"file":"/d/a.img","format":"raw","readonly":true}],
          "cdroms":[{"file":"/d/a.img"},{"file":"/d/a.img"}]})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json c = tiny();
    c.merge_patch(json::parse(k.patch));
    ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
    if (!*k.error) {
      EXPECT_TRUE(p.errors.empty()) << p.errors.front();
    } else {
      // The whole list is compared, so a row also fails if its mistake brings a second error with
      // it.
      EXPECT_EQ(p.errors, std::vector<std::string>{k.error});
    }
  }
}

// The machine's own NVRAM file (none given, or a path inside its folder) is
// made from the firmware's template when it isn't there; one elsewhere must exist.
TEST(QemuArgv, NvramFilesOfTheMachineAreMadeOthersMustExist) {
  ArgvHost h = tcg_host();
  h.firmware = {{"/fw/CODE.fd", "/fw/VARS.fd", false, false, "UEFI"}};
  struct Case {
    const char* vars;  // firmware.vars; "" = none
    bool exists;       // every file but the NVRAM one is there
    const char* made;  // the path made from the template; "" = none
    const char* missing;
  };
  // A relative path is taken from the machine folder, also with a subfolder in it. When the named
  // file is there, nothing is made and nothing is missing, so both columns stay blank.
  const Case cases[] = {
      {"", false, "/data/vms/box/nvram.fd", ""},
      {"my-vars.fd", false, "/data/vms/box/my-vars.fd", ""},
      {"nvram/my-vars.fd", false, "/data/vms/box/nvram/my-vars.fd", ""},
      {"my-vars.fd", true, "", ""},
      {"/elsewhere/vars.fd", false, "", "/elsewhere/vars.fd"},
      {"/elsewhere/vars.fd", true, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.vars);
    json c = tiny();
    // A blank vars is sent as null, which counts as no file given.
    c["firmware"] = {{"kind", "uefi"}, {"vars", *k.vars ? json(k.vars) : json()}};
    const bool exists = k.exists;
    ArgvPlan p = build_argv(c, h, paths(), [&](const std::string& path) {
      // The search minds upper and lower case, so the template /fw/VARS.fd still counts as present
      // when the machine's own file doesn't.
      return exists || (path.find("vars") == std::string::npos && path.find("nvram") == std::string::npos);
    });
    EXPECT_EQ(p.nvram_path, k.made);
    // Path and template come as a pair: with no file to make, the template stays blank too.
    EXPECT_EQ(p.nvram_template, *k.made ? "/fw/VARS.fd" : "");
    if (*k.missing) {
      ASSERT_EQ(p.missing.size(), 1u);
      EXPECT_EQ(p.errors, std::vector<std::string>{std::string("The NVRAM file ") + k.missing + " is missing."});
    } else {
      EXPECT_TRUE(p.errors.empty()) << p.errors.front();
    }
  }
  // A firmware of the user's own has no template to make one from.
  json c = tiny();
  c["firmware"] = {{"kind", "uefi"}, {"code", "/mine/CODE.fd"}, {"vars", "mine.fd"}};
  // With never the firmware's code file is absent as well, so other errors may come first and this
  // one is read from the end.
  EXPECT_EQ(build_argv(c, h, paths(), never).errors.back(),
            "There's no NVRAM template for the firmware /mine/CODE.fd.");
}

// QEMU's complaint at start, as logs/qemu.log has it, becomes a refusal that
// names the setting behind the option QEMU stopped at.
TEST(QemuArgv, QemusComplaintAtStartNamesTheSetting) {
  json c = tiny();
  c.merge_patch(json::parse(R"({"disks":[{"id":"disk-a","file":"/d/a.qcow2","format":"qcow2"},
      {"id":"disk-b","file":"/d/b.qcow2","format":"qcow2","bus":"scsi"}],
      "cdroms":[{"id":"cd-1","file":"/isos/x.iso"}],
      "nics":[{"forwards":[{"host_port":2222,"guest_port":22}]}],"firmware":{"kind":"uefi","vars":"/v/vars.fd"}})"));
  ArgvHost h = tcg_host();
  h.firmware = {{"/fw/CODE.fd", "/fw/VARS.fd", false, false, "UEFI"}};
  const ArgvPlan p = build_argv(c, h, paths(), always);
  ASSERT_TRUE(p.errors.empty()) << p.errors.front();
  // The option as QEMU echoes it: the flag and the value holding `part`.
  auto echo = [&](const std::string& flag, const std::string& part) {
    for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
      if (p.args[i] == flag && p.args[i + 1].find(part) != std::string::npos) return flag + " " + p.args[i + 1];
    // Called while the table is being filled, so it marks the test as failed and returns an empty
    // string instead of stopping there.
    ADD_FAILURE() << flag << " " << part;
    return std::string();
  };
  // QEMU starts a message with the time, because of -msg timestamp=on, and the bare name of its
  // program, while explain_start_failure gets the full path in p.program.
  const std::string stamp = "2026-12-16T14:54:22.226595Z qemu-system-x86_64: ";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string text;
    const char* problem;
  };
  // A complaint that fits a known problem gets a sentence and a code of its own; otherwise QEMU's
  // words follow the name of the drive. Lines after the complaint are joined on with a space, the
  // engine's own line before it is left out, and a full stop is added unless the text ends in a
  // question mark. Without an option to go by, the text given as the last argument is used.
  const std::vector<Case> cases{
      {"a disk's file gone",
       {stamp + echo("-drive", "drv-disk-b") + ": Could not open '/d/b.qcow2': No such file or directory"},
       "Disk 2's file /d/b.qcow2 is missing.", "missing-file"},
      {"the NVRAM file gone",
       {stamp + echo("-drive", "unit=1") + ": Could not open '/v/vars.fd': No such file or directory"},
       "The NVRAM file /v/vars.fd is missing.", "missing-file"},
      {"a port taken meanwhile",
       {stamp + echo("-netdev", "net0") + ": Could not set up host forwarding rule 'tcp:127.0.0.1:2222-:22'"},
       "Port 2222 on 127.0.0.1 is already in use.", "port-in-use"},
      {"a read-only node, and the lines that carry it on",
       {"2026-12-16T14:54:21Z corrivan: starting it", stamp + echo("-device", "id=cd-1") + ": Block node is read-only",
        "Try another bus"},
       "QEMU stopped as it started: CD-ROM 1: Block node is read-only Try another bus.", "qemu-exited"},
      {"an image in use",
       {stamp + echo("-drive", "drv-disk-a") + ": Failed to get \"write\" lock",
        "Is another process using the image [/d/a.qcow2]?"},
       "QEMU stopped as it started: Disk 1: Failed to get \"write\" lock Is another process using the image "
       "[/d/a.qcow2]?",
       "qemu-exited"},
      {"no option named", {stamp + "cannot set up guest memory 'pc.ram': Cannot allocate memory"},
       "QEMU stopped as it started: last.", "qemu-exited"},
      {"nothing said", {}, "QEMU stopped as it started: last.", "qemu-exited"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // p.owners ties the options of this plan to their settings, which is how drv-disk-b becomes
    // Disk 2 and id=cd-1 becomes CD-ROM 1.
    const StartFailure f = explain_start_failure(k.lines, p.program, p.owners, "last");
    EXPECT_EQ(f.text, k.text);
    EXPECT_EQ(f.problem.code, k.problem);
  }
}

TEST(QemuArgv, CloudInitSeedIsARawImageNotVvfat) {
  json c = tiny();
  c["cloud_init"] = {{"user", "user"}};
  ArgvPlan p = build_argv(c, tcg_host(), paths(), always);
  // Three parts are linked by name: seed-file opens the image, seed reads it as raw, and the
  // virtio disk takes seed. A node renamed in one of them has to be renamed where it is used as
  // well.
  EXPECT_TRUE(has_pair(p, "-blockdev",
                       "driver=file,node-name=seed-file,filename=/data/vms/box/cloud-init/seed.iso,read-only=on"));
  EXPECT_TRUE(has_pair(p, "-blockdev", "driver=raw,node-name=seed,file=seed-file,read-only=on"));
  EXPECT_TRUE(has_pair(p, "-device", "virtio-blk-pci,drive=seed"));
}

}  // namespace
}  // namespace cvd
