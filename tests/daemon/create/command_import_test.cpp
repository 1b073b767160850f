// Command lines read into configurations: splitting, mapping, what is dropped
// with a note and what is kept as extra arguments.

#include "create/command_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace cvd {
namespace {

using nlohmann::json;

// Runs an import that is expected to succeed. Relative paths resolve against /vms/a unless a test
// gives another directory, and nullopt stands for an unknown one. The home directory is fixed at
// /home/u, which is what ~/ turns into in the expectations.
CommandImport read(const std::string& line, std::optional<std::string> dir = std::string("/vms/a"),
                   const std::string& name = "") {
  auto r = import_command_line({name, line, dir, "/home/u"});
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value. After a failure the caller goes on with a default CommandImport, so further failures
  // in the same test may just follow from this one.
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : CommandImport{};
}

// Looks for a part of any note, so a test pins the words that matter and not the full sentence.
// The part has to be distinctive enough not to match a note about another option.
bool has_note(const CommandImport& r, const std::string& part) {
  return std::any_of(r.notes.begin(), r.notes.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// One command line and the single value looked up in its result. Several rows can use the same
// kind of line to look at different places in the configuration.
struct Case {
  const char* what;
  const char* line;
  const char* pointer;  // a JSON pointer into the config
  json expected;
};

// Each row checks one place in the configuration, so a row says nothing about the other values its
// line produces. Rows without the option in question pin the defaults, such as machine pc, 128 MiB
// and accelerator mode auto.
TEST(CommandImport, MapsEachOptionIntoTheConfiguration) {
  const Case cases[] = {
      {"name from -name guest=", "qemu-system-x86_64 -name guest=Work,,VM,debug-threads=on", "/name", "Work,VM"},
      {"arch from the program", "/usr/bin/qemu-system-aarch64 -M virt", "/arch", "aarch64"},
      {"machine type and accel=", "qemu-system-x86_64 -machine q35,accel=kvm:tcg", "/accel/list", json({"kvm", "tcg"})},
      {"-M short form", "qemu-system-x86_64 -M pc", "/machine", "pc"},
      {"no -machine is QEMU's pc", "qemu-system-x86_64", "/machine", "pc"},
      {"-accel repeated, in order", "qemu-system-x86_64 -accel tcg -accel kvm", "/accel/list", json({"tcg", "kvm"})},
      {"-enable-kvm, tcg after it", "qemu-system-x86_64 -enable-kvm", "/accel/list", json({"kvm", "tcg"})},
      {"no accelerator is auto", "qemu-system-x86_64", "/accel/mode", "auto"},
      {"-cpu model and flags", "qemu-system-x86_64 -cpu Skylake,+avx2,-hle,vendor=GenuineIntel,pmu", "/cpu/flags",
       json({"+avx2", "-hle", "vendor=GenuineIntel", "+pmu"})},
      {"-smp count alone: cores", "qemu-system-x86_64 -smp 4", "/cpu/cores", 4},
      {"-smp topology", "qemu-system-x86_64 -smp cpus=8,sockets=2,threads=2", "/cpu/cores", 2},
      {"-m in G", "qemu-system-x86_64 -m 4G", "/memory_mib", 4096},
      {"-m plain MiB", "qemu-system-x86_64 -m 1536", "/memory_mib", 1536},
      {"-m size=", "qemu-system-x86_64 -m size=1.5g,slots=2,maxmem=8G", "/memory_mib", 1536},
      {"no -m is QEMU's 128", "qemu-system-x86_64", "/memory_mib", 128},
      {"-drive virtio", "qemu-system-x86_64 -drive file=d.qcow2,if=virtio,format=qcow2,cache=none,discard=unmap",
       "/disks/0", json({{"file", "/vms/a/d.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}, {"cache", "none"},
                         {"discard", true}, {"readonly", false}, {"boot_index", nullptr}})},
      {"-drive media=cdrom", "qemu-system-x86_64 -drive file=/i.iso,media=cdrom,readonly=on", "/cdroms/0/file", "/i.iso"},
      {"-drive if=none placed by -device", "qemu-system-x86_64 -drive if=none,id=d0,file=/x.img,format=raw -device nvme,drive=d0,serial=a,bootindex=2",
       "/disks/0/bus", "nvme"},
      {"bootindex of the device", "qemu-system-x86_64 -drive if=none,id=d0,file=/x.img -device ide-hd,drive=d0,bootindex=2",
       "/disks/0/boot_index", 2},
      {"ide-cd device makes a disc", "qemu-system-x86_64 -drive if=none,id=c,file=/a.iso -device ide-cd,drive=c", "/cdroms/0/bus", "sata"},
      {"-hda", "qemu-system-x86_64 -hda /d.img", "/disks/0/bus", "sata"},
      {"a lone word is the first disk", "qemu-system-x86_64 /d.img -m 512", "/disks/0/file", "/d.img"},
      {"-cdrom with ~/", "qemu-system-x86_64 -cdrom ~/Downloads/x.iso", "/cdroms/0/file", "/home/u/Downloads/x.iso"},
      {"-boot order=d boots the disc", "qemu-system-x86_64 -hda /d.img -cdrom /c.iso -boot order=d", "/cdroms/0/boot_index", 0},
      {"-boot menu=on", "qemu-system-x86_64 -boot menu=on", "/boot/menu", true},
      {"if=pflash is firmware", "qemu-system-x86_64 -drive if=pflash,format=raw,readonly=on,file=/c.fd -drive if=pflash,format=raw,file=v.fd",
       "/firmware", json({{"kind", "uefi"}, {"code", "/c.fd"}, {"vars", "/vms/a/v.fd"}})},
      {"-bios kept as an argument", "qemu-system-x86_64 -bios OVMF.fd", "/extra_args", json({"-bios", "/vms/a/OVMF.fd"})},
      {"-netdev user with its device", "qemu-system-x86_64 -netdev user,id=n,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=udp::5353-:53 -device virtio-net-pci,netdev=n,mac=52:54:00:12:34:56",
       "/nics/0", json({{"model", "virtio-net-pci"}, {"mac", "52:54:00:12:34:56"},
                        {"forwards", {{{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 2222}, {"guest_port", 22}},
                                      {{"label", ""}, {"proto", "udp"}, {"host_addr", "127.0.0.1"}, {"host_port", 5353}, {"guest_port", 53}}}}})},
      {"-nic user", "qemu-system-x86_64 -nic user,model=rtl8139,hostfwd=tcp:0.0.0.0:80-:80", "/nics/0/forwards/0/host_addr", "0.0.0.0"},
      {"-nic none: no card", "qemu-system-x86_64 -nic none", "/nics", json::array()},
      {"no network: QEMU's own card", "qemu-system-x86_64 -M q35", "/nics/0/model", "e1000e"},
      {"-nodefaults: no card", "qemu-system-x86_64 -nodefaults", "/nics", json::array()},
      {"old -net pair", "qemu-system-x86_64 -net nic,model=e1000 -net user,hostfwd=tcp::8080-:80", "/nics/0/forwards/0/guest_port", 80},
      {"display device", "qemu-system-x86_64 -device virtio-vga", "/display/device", "virtio-vga"},
      {"-vga qxl", "qemu-system-x86_64 -vga qxl", "/display/device", "qxl-vga"},
      {"the console is on", "qemu-system-x86_64", "/display/vnc", true},
      {"-display gtk: the console instead", "qemu-system-x86_64 -display gtk,gl=on", "/display/native_window", nullptr},
      {"-sdl: the console instead", "qemu-system-x86_64 -sdl", "/extra_args", json::array()},
      {"-cpu host: the automatic model", "qemu-system-x86_64 -enable-kvm -cpu host,+avx2", "/cpu",
       json({{"sockets", 1}, {"cores", 1}, {"threads", 1}, {"model", "auto"}, {"flags", {"+avx2"}}})},
      {"-cpu host without an accelerator", "qemu-system-x86_64 -cpu host", "/cpu/model", "auto"},
      {"USB controller and tablet", "qemu-system-x86_64 -device qemu-xhci,id=x -device usb-tablet", "/usb",
       json({{"controller", "qemu-xhci"}, {"tablet", true}, {"keyboard", false}})},
      {"-usb", "qemu-system-x86_64 -usb -usbdevice tablet", "/usb/controller", "qemu-xhci"},
      {"-rtc base=localtime", "qemu-system-x86_64 -rtc base=localtime,clock=host", "/rtc_localtime", true},
      {"-smbios", "qemu-system-x86_64 -smbios type=1,serial=ABC", "/smbios", json({"type=1,serial=ABC"})},
      {"-uuid", "qemu-system-x86_64 -uuid 6b5a1d3a-0000-4000-8000-000000000001", "/uuid", "6b5a1d3a-0000-4000-8000-000000000001"},
      {"other devices as written", "qemu-system-x86_64 -device virtio-rng-pci,max-bytes=1024 -device VGA,vgamem_mb=64",
       "/extra_devices", json({"virtio-rng-pci,max-bytes=1024", "VGA,vgamem_mb=64"})},
      {",, stays one value", "qemu-system-x86_64 -drive file=/a,,b.img,format=raw", "/disks/0/file", "/a,b.img"},
      {"a TPM device", "qemu-system-x86_64 -chardev socket,id=t,path=/s -tpmdev emulator,id=tp,chardev=t -device tpm-crb,tpmdev=tp",
       "/tpm/enabled", true},
  };
  for (const auto& c : cases) {
    CommandImport r = read(c.line);
    json::json_pointer p(c.pointer);
    // The place must exist before it is read: operator[] with a pointer on a non-const json adds a
    // missing key as null, and the row that expects null for native_window would then pass with no
    // key at all.
    ASSERT_TRUE(r.config.contains(p)) << c.what << ": " << r.config.dump();
    EXPECT_EQ(r.config[p], c.expected) << c.what;
  }
}

// Quoting and line continuation are observed through the value of -name, which comes out as one
// word only if the splitting was right.
TEST(CommandImport, SplitsLikeAShell) {
  struct Split {
    const char* what;
    const char* line;
    const char* name;  // what -name gives, through quotes and escapes
  };
  // Read these through two layers, the C++ escapes first and then the shell's. In the double quote
  // row the shell sees \' and \": the backslash stays before the single quote, where it has no
  // meaning, and goes before the double quote. $HOME in single quotes is plain text and isn't
  // expanded.
  const Split cases[] = {
      {"backslash continuation", "qemu-system-x86_64 \\\n  -name a", "a"},
      {"caret continuation", "qemu-system-x86_64 ^\r\n -name a", "a"},
      {"backtick continuation", "qemu-system-x86_64 `\n -name a", "a"},
      {"continuation with trailing spaces", "qemu-system-x86_64 \\   \n -name a", "a"},
      {"single quotes keep everything", "qemu-system-x86_64 -name 'My \"VM\" $HOME'", "My \"VM\" $HOME"},
      {"double quotes and escapes", "qemu-system-x86_64 -name \"it\\'s \\\"x\\\"\"", "it\\'s \"x\""},
      {"backslash escapes a space", "qemu-system-x86_64 -name My\\ VM", "My VM"},
      {"comments are skipped", "# start it\nqemu-system-x86_64 -name a # the name", "a"},
      {"a quoted caret and line break stay in the word", "qemu-system-x86_64 -name 'a ^\n b' -m 64", "a ^\n b"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.line).guest_name, c.name) << c.what;
}

// Everything before the stop is still imported, the stop itself is named in a note, and what comes
// after it is ignored. The import therefore succeeds with a shorter command instead of failing.
TEST(CommandImport, EndsTheCommandWhereAShellWouldRunSomethingElse) {
  struct Stop {
    const char* what;
    const char* line;
    const char* token;
  };
  // Most rows set -m 512 ahead of the stop to show that the earlier part survives. Where -name
  // appears, it either follows the stop or holds it in its value, so the name has to stay empty in
  // both situations.
  const Stop cases[] = {
      {"command substitution", "qemu-system-x86_64 -m 512 -smp $(nproc) -name late", "$("},
      {"backticks", "qemu-system-x86_64 -m 512 -name `hostname`", "`"},
      {"substitution in double quotes", "qemu-system-x86_64 -m 512 -name \"vm-$(date)\"", "$("},
      {"a list", "qemu-system-x86_64 -m 512; rm -rf ~", ";"},
      {"a pipe", "qemu-system-x86_64 -m 512 | tee log", "|"},
      {"background", "qemu-system-x86_64 -m 512 & disown", "&"},
      {"redirection", "qemu-system-x86_64 -m 512 2>/tmp/err -name late", ">"},
  };
  for (const auto& c : cases) {
    CommandImport r = read(c.line);
    EXPECT_EQ(r.config["memory_mib"], 512) << c.what;
    // The bytes around the token are the curly quotation marks U+201C and U+201D in UTF-8, so the
    // token must appear quoted and not just somewhere in the sentence.
    EXPECT_TRUE(has_note(r, std::string("\xE2\x80\x9C") + c.token + "\xE2\x80\x9D")) << c.what;
    EXPECT_EQ(r.guest_name, "") << c.what << ": nothing after the stop is read";
    // Matters for the row with the semicolon: rm belongs to the next command and must not be
    // handed to QEMU as an unknown argument.
    for (const auto& a : r.config["extra_args"]) EXPECT_EQ(a.get<std::string>().find("rm"), std::string::npos) << c.what;
  }
}

// Three outcomes are told apart: options left out with a note, options kept and explained, and
// options kept and listed as unrecognised. An option in the wrong group would either vanish
// silently or reach QEMU unexpectedly.
TEST(CommandImport, DropsWhatCorrivanRunsItselfAndKeepsWhatItDoesNotKnow) {
  CommandImport r = read(
      "qemu-system-x86_64 -vnc :1 -monitor stdio -serial pty -qmp tcp::4444 -daemonize -pidfile /p -D /log "
      "-s -gdb tcp::1234 -snapshot -kernel vmlinuz -append 'console=ttyS0 quiet' -global kvm-pit.lost_tick_policy=delay "
      "-netdev user,id=n,smb=/home,guestfwd=tcp:10.0.2.100:80-cmd:nc -device e1000,netdev=n");
  // The words on both sides of the option make the match exact. With a bare "-s", the note about
  // -serial would be enough to pass.
  for (const char* opt : {"-vnc", "-monitor", "-serial", "-qmp", "-daemonize", "-pidfile", "-D", "-s", "-gdb"})
    EXPECT_TRUE(has_note(r, std::string(", so ") + opt + " was left out.")) << opt;
  EXPECT_TRUE(has_note(r, "smb="));
  EXPECT_TRUE(has_note(r, "guestfwd="));
  // Kept arguments stay in the order of the line. The kernel's relative path is resolved like a
  // disk's, and the -append text remains one argument with its space, without the shell's quotes.
  const std::vector<std::string> kept{"-snapshot", "-kernel", "/vms/a/vmlinuz", "-append", "console=ttyS0 quiet",
                                      "-global", "kvm-pit.lost_tick_policy=delay"};
  EXPECT_EQ(r.config["extra_args"], json(kept));
  // A direct kernel boot is understood: kept and said so, not listed as unknown.
  EXPECT_EQ(r.unrecognised, (std::vector<std::string>{"-snapshot", "-global", "kvm-pit.lost_tick_policy=delay"}));
  EXPECT_TRUE(has_note(r, "The kernel /vms/a/vmlinuz is passed to QEMU with -kernel, as before."));
  EXPECT_TRUE(has_note(r, "The kernel command line is passed to QEMU with -append, as before."));
  // With nothing but a direct kernel boot on the line, the list of unrecognised arguments is
  // empty, although both options still go into extra_args.
  CommandImport initrd = read("qemu-system-x86_64 -kernel vmlinuz -initrd initrd.img -m 512");
  EXPECT_TRUE(initrd.unrecognised.empty());
  EXPECT_EQ(initrd.config["extra_args"], json({"-kernel", "/vms/a/vmlinuz", "-initrd", "/vms/a/initrd.img"}));
  EXPECT_TRUE(has_note(initrd, "The initial RAM disk /vms/a/initrd.img is passed to QEMU with -initrd, as before."));
  // guestfwd= is dropped with its note and must not turn up as a host port forward; the card
  // itself is still there with an empty list.
  EXPECT_EQ(r.config["nics"][0]["forwards"], json::array());
}

TEST(CommandImport, ResolvesPathsAgainstTheWorkingDirectoryOrSaysItDidNot) {
  CommandImport with = read("qemu-system-x86_64 -hda disks/a.img -cdrom ../b.iso", std::string("/srv/vm"));
  EXPECT_EQ(with.config["disks"][0]["file"], "/srv/vm/disks/a.img");
  // The path is joined to the directory but not tidied: the ".." stays in it.
  EXPECT_EQ(with.config["cdroms"][0]["file"], "/srv/vm/../b.iso");
  EXPECT_FALSE(has_note(with, "Relative paths"));
  // Without a directory there is nothing to resolve against, so the path is left as written and a
  // note names it as an example.
  CommandImport without = read("qemu-system-x86_64 -hda disks/a.img", std::nullopt);
  EXPECT_EQ(without.config["disks"][0]["file"], "disks/a.img");
  EXPECT_TRUE(has_note(without, "Relative paths such as disks/a.img"));
  // A protocol is not a file here: the drive is kept for QEMU as written.
  CommandImport nbd = read("qemu-system-x86_64 -drive file=nbd://host/x,format=raw");
  // The drive must not be in both places: as a disk and as a kept argument it would be given to
  // QEMU twice.
  EXPECT_EQ(nbd.config["disks"], json::array());
  EXPECT_EQ(nbd.unrecognised, (std::vector<std::string>{"-drive", "file=nbd://host/x,format=raw"}));
}

// Lines QEMU would refuse to start with are mapped to what runs, and the notes
// say what became of them.
TEST(CommandImport, MapsWhatQemuWouldRefuseAndSaysSo) {
  CommandImport kvm = read("qemu-system-x86_64 -enable-kvm -cpu host -m 512");
  // The line asked for KVM alone. TCG is appended as the second choice, which is why the processor
  // model below has to change too.
  EXPECT_EQ(kvm.config["accel"]["list"], json({"kvm", "tcg"}));
  // The host model needs KVM, so it would stop the fallback to TCG from starting; it becomes auto,
  // and the notes mention both changes.
  EXPECT_EQ(kvm.config["cpu"]["model"], "auto");
  EXPECT_TRUE(has_note(kvm, "TCG was added after kvm"));
  EXPECT_TRUE(has_note(kvm, "The processor model host runs only with KVM"));
  CommandImport named = read("qemu-system-x86_64 -accel kvm -cpu Skylake-Client");
  EXPECT_EQ(named.config["cpu"]["model"], "Skylake-Client") << "a named model runs under TCG too";
  EXPECT_FALSE(has_note(named, "processor model"));

  // The window option is left out and explained in one note. It also must not count as
  // unrecognised, or it would be passed on to QEMU after all.
  CommandImport gtk = read("qemu-system-x86_64 -display gtk,zoom-to-fit=on");
  EXPECT_EQ(gtk.config["display"]["native_window"], nullptr);
  EXPECT_TRUE(has_note(gtk, "Corrivan shows the screen in its own console, so -display gtk was left out"));
  EXPECT_FALSE(has_note(gtk, "zoom-to-fit")) << "no notes on options of a display that was left out";
  EXPECT_TRUE(gtk.unrecognised.empty());
}

// A caret or backtick at a line end marks the line as one for cmd or PowerShell, and a backslash
// then separates directories instead of escaping the next character. Each row in the table has
// such a line end, since the backslashes would otherwise be read in the POSIX way.
TEST(CommandImport, WindowsLinesKeepTheirBackslashesAsSeparators) {
  struct Windows {
    const char* what;
    const char* line;
    const char* pointer;
    json expected;
  };
  // Relative paths keep their directories: disks\win.qcow2 becomes /vms/a/disks/win.qcow2. A path
  // with a drive letter has no counterpart here, so its last part is looked for in the working
  // directory: C:\vms\win.qcow2 becomes /vms/a/win.qcow2. The caret and the backtick also escape
  // single characters, as in a^&b, where the & would otherwise end the command.
  const Windows cases[] = {
      {"cmd: a relative path", "qemu-system-x86_64.exe -m 512 ^\r\n  -hda disks\\win.qcow2", "/disks/0/file",
       "/vms/a/disks/win.qcow2"},
      {"cmd: a drive path is its file name here", "qemu-system-x86_64 ^\n -drive file=C:\\vms\\win.qcow2,if=virtio",
       "/disks/0/file", "/vms/a/win.qcow2"},
      {"cmd: quoted program path", "\"C:\\Program Files\\qemu\\qemu-system-x86_64.exe\" ^\n -m 1G", "/arch", "x86_64"},
      {"cmd: ^ escapes", "qemu-system-x86_64 ^\n -name a^&b", "/name", "a&b"},
      {"cmd: quotes hold spaces", "qemu-system-x86_64 ^\n -cdrom \"D:\\iso files\\x.iso\"", "/cdroms/0/file",
       "/vms/a/x.iso"},
      {"PowerShell: backtick continuation", "qemu-system-x86_64 `\n -hda .\\win.img", "/disks/0/file",
       "/vms/a/./win.img"},
      {"PowerShell: backtick escapes", "qemu-system-x86_64 `\n -name \"a`\"b\"", "/name", "a\"b"},
  };
  for (const auto& c : cases) {
    CommandImport r = read(c.line);
    json::json_pointer p(c.pointer);
    ASSERT_TRUE(r.config.contains(p)) << c.what << ": " << r.config.dump();
    EXPECT_EQ(r.config[p], c.expected) << c.what;
  }
  CommandImport program = read("\"C:\\Program Files\\qemu\\qemu-system-x86_64.exe\" ^\n -m 1G");
  // Both the directory and the .exe ending go.
  EXPECT_EQ(program.program, "qemu-system-x86_64") << "this computer's program of that name";
  EXPECT_TRUE(has_note(read("qemu-system-x86_64 ^\n -hda C:\\vms\\win.qcow2"),
                       "Windows paths such as C:\\vms\\win.qcow2 were read as the file name alone (win.qcow2)"));
  // Two batch variables with different fates: %~dp0 is part of a path and stays in it as text,
  // while %* is a whole word standing for the script's own arguments and is left out.
  CommandImport variable = read("qemu-system-x86_64 ^\n -hda %~dp0win.qcow2 %*");
  EXPECT_TRUE(has_note(variable, "Shell variables were kept as written"));
  EXPECT_TRUE(has_note(variable, "The word %* was left out"));
  // Without a caret or backtick continuation a backslash still escapes, as in a POSIX shell.
  EXPECT_EQ(read("qemu-system-x86_64 -hda a\\ b.img").config["disks"][0]["file"], "/vms/a/a b.img");
}

// A given name beats the one in the line, except when it is blank or the word "imported". That
// word is also the result when neither source has a name, so receiving it counts as no choice
// having been made.
TEST(CommandImport, TheBodyNameWinsUnlessBlankOrImported) {
  const std::string line = "qemu-system-x86_64 -name guest=FromLine";
  EXPECT_EQ(read(line, std::nullopt, "Chosen").config["name"], "Chosen");
  EXPECT_EQ(read(line, std::nullopt, "imported").config["name"], "FromLine");
  EXPECT_EQ(read(line, std::nullopt, "  ").config["name"], "FromLine");
  EXPECT_EQ(read("qemu-system-x86_64", std::nullopt, "").config["name"], "imported");
}

TEST(CommandImport, RefusesWhatIsNotAQemuCommand) {
  struct Bad {
    const char* line;
    const char* message;
  };
  // Only the last part of the first word decides, so a directory called qemu-system-x86_64 doesn't
  // help. A leading sudo is refused here, though the script search further down gets past it.
  const Bad cases[] = {
      {"   \n\t", "Paste a QEMU command line first."},
      {"qemu-img convert a b", "That doesn't start with a qemu-system program."},
      {"sudo qemu-system-x86_64 -m 1G", "That doesn't start with a qemu-system program."},
      {"/opt/qemu-system-x86_64/bin/run -m 1G", "That doesn't start with a qemu-system program."},
      {"qemu-system-x86_64 -name 'open", "A quote in that command line isn't closed."},
  };
  for (const auto& c : cases) {
    // Called directly because read() reports a refused line as a test failure. The field lets the
    // error be tied to the command line input.
    auto r = import_command_line({"", c.line, std::nullopt, "/home/u"});
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message, c.message) << c.line;
    EXPECT_EQ(r.error().field, "command_line");
  }
}

// The search has to pass over the comment, the settings and the cd line, then drop exec and sudo,
// because the import accepts only a line that starts with the program. The continued second line
// belongs to the same command.
TEST(CommandImport, FindsTheQemuCommandInAScript) {
  const std::string script =
      "#!/bin/sh\nset -e\nDISK=disk.qcow2\ncd \"$(dirname \"$0\")\"\n"
      "exec sudo qemu-system-x86_64 -name 'Old box' \\\n  -m 2G -hda disk.qcow2 \"$@\"\n";
  auto cmd = qemu_command_in_script(script);
  // Fatal, since the optional is dereferenced next.
  ASSERT_TRUE(cmd);
  CommandImport r = read(*cmd, std::string("/vms/old"));
  EXPECT_EQ(r.guest_name, "Old box");
  EXPECT_EQ(r.config["memory_mib"], 2048);
  // The directory is the one handed to read(), not one worked out from the script's cd.
  EXPECT_EQ(r.config["disks"][0]["file"], "/vms/old/disk.qcow2");
  // The program's name is only an argument of echo here, so there is no QEMU command to return.
  EXPECT_FALSE(qemu_command_in_script("#!/bin/sh\necho qemu-system-x86_64 is not run here > /dev/null\n"));
  // The command comes back re-quoted; a word holding a caret before a line break
  // still reads as one word, not as a Windows continuation.
  auto quoted = qemu_command_in_script("exec qemu-system-x86_64 -name \"x ^\n y\" -m 64\n");
  ASSERT_TRUE(quoted);
  // The quotes must survive the trip: unquoted, the caret and line break would vanish as a
  // continuation and split the name in two.
  EXPECT_EQ(read(*quoted).guest_name, "x ^\n y");
}

}  // namespace
}  // namespace cvd
