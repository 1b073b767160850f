/*
 * Turns the words of a QEMU command line into a machine configuration, with notes on what was
 * changed or left out. translate_qemu_options() makes one CommandReader and calls read() once: it
 * walks the words and sends them to flag() or option(), which fill the reader's members. finish()
 * then joins what can stand in any order on the line, such as a drive and its -device, and writes
 * the JSON. Words without a place in the configuration go to extra_args and are listed as
 * unrecognised. Files are not opened here.
 */
#include "create/option_translator.hpp"

#include "core/control_chars.hpp"
#include "config/qemu_options.hpp"
#include "core/text_tail.hpp"
#include "create/shell_words.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace cvd {

using nlohmann::json;

namespace {

// An empty value counts as on. The comparison is exact, so "ON" and "1" count as off.
bool is_on(const std::string& v) { return v == "on" || v == "true" || v == "yes" || v.empty(); }

// "4G", "512", "512M", "1.5g", "2048k" → MiB; nothing when unreadable.
std::optional<std::int64_t> size_mib(const std::string& text) {
  // The whole text must match, so signs, spaces and words after the number make it unreadable.
  static const std::regex re("^([0-9]+(\\.[0-9]+)?)([kKmMgGtT]?)[bB]?$");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  double n = std::stod(m[1].str());
  char unit = m[3].str().empty() ? 'm' : static_cast<char>(std::tolower(m[3].str()[0]));
  // A number without a unit is in MiB, as for QEMU's -m. "1.5g" is 1.5 × 1024 = 1536, "2048k" is
  // 2048 / 1024 = 2.
  double mib = unit == 'k' ? n / 1024 : unit == 'm' ? n : unit == 'g' ? n * 1024 : n * 1024 * 1024;
  // "512k" would be half a MiB and is refused rather than rounded. The upper limit keeps the
  // rounded value well inside 64 bits.
  if (!std::isfinite(mib) || mib < 1 || mib > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(mib));
}

// Reads plain digits, at most six, so stoll() can't overflow. "8" gives 8 and "0" gives 0; "",
// "-1" and "4k" give nothing.
std::optional<std::int64_t> small_count(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(text);
}

// ---- the options ------------------------------------------------------------------------

// Options that take no value (QEMU's own list, the ones met in practice); every
// other option takes the next word.
const std::set<std::string>& flag_options() {
  // Membership decides whether read() takes the next word as a value. A flag that isn't listed
  // would swallow the option after it, and an option listed by mistake would leave its value
  // behind as a lone word, read as a disk. Names have one dash, since read() shortens "--" first.
  static const std::set<std::string> flags{
      "-enable-kvm", "-nodefaults", "-no-user-config", "-nographic", "-no-reboot", "-no-shutdown", "-s", "-S",
      "-daemonize", "-snapshot", "-usb", "-no-acpi", "-no-hpet", "-no-fd-bootchk", "-win2k-hack", "-full-screen",
      "-no-quit", "-alt-grab", "-ctrl-grab", "-portrait", "-curses", "-only-migratable", "-enable-fips",
      "-semihosting", "-preconfig", "-version", "-h", "-help", "-audio-help", "-sdl", "-singlestep",
      "-mem-prealloc", "-old-param", "-xen-attach", "-xen-domid-restrict", "-enable-sync-profile", "-rtc-td-hack",
      "-no-kvm", "-no-kvm-irqchip", "-no-kvm-pit", "-no-kvm-pit-reinjection", "-no-hpet", "-nouserconfig"};
  return flags;
}

// Options Corrivan sets itself, left out with the reason.
std::optional<std::string> dropped_reason(const std::string& opt) {
  // Each text is the start of a sentence that dropped() finishes with ", so -vnc was left out.",
  // so it has no full stop. Both flag() and option() look here, which is why flags such as -s are
  // listed too.
  static const std::map<std::string, std::string> reasons{
      {"-vnc", "Corrivan runs its own console"},
      {"-spice", "Corrivan runs its own console"},
      {"-monitor", "Corrivan runs its own monitor"},
      {"-qmp", "Corrivan runs its own monitor"},
      {"-mon", "Corrivan runs its own monitor"},
      {"-serial", "Corrivan keeps the serial output in the machine's log"},
      {"-chardev", "Corrivan makes the character devices it needs"},
      {"-gdb", "Corrivan doesn't open debugger ports"},
      {"-s", "Corrivan doesn't open debugger ports"},
      {"-incoming", "Corrivan starts machines afresh"},
      {"-daemonize", "Corrivan runs QEMU itself"},
      {"-pidfile", "Corrivan keeps QEMU's pid itself"},
      {"-D", "Corrivan keeps QEMU's log itself"},
  };
  auto it = reasons.find(opt);
  if (it == reasons.end()) return std::nullopt;
  return it->second;
}

// Used twice by device_option(): to read a card on a known user network, and to tell that a device
// kept as written is a network card.
const std::set<std::string>& nic_models() {
  static const std::set<std::string> m{"virtio-net-pci", "virtio-net", "e1000", "e1000e", "rtl8139", "vmxnet3",
                                       "ne2k_pci", "pcnet", "i82559er", "virtio-net-device"};
  return m;
}

// From the -device name to the name the configuration uses in display.device. They differ for VGA
// and cirrus-vga; the others map to themselves.
const std::map<std::string, std::string>& display_models() {
  static const std::map<std::string, std::string> m{
      {"VGA", "std"},         {"cirrus-vga", "cirrus"},     {"virtio-vga", "virtio-vga"},
      {"virtio-gpu-pci", "virtio-gpu-pci"}, {"qxl-vga", "qxl-vga"}, {"ramfb", "ramfb"},
      {"vmware-svga", "vmware-svga"}, {"bochs-display", "bochs-display"}};
  return m;
}

const std::set<std::string>& usb_controllers() {
  static const std::set<std::string> m{"qemu-xhci", "nec-usb-xhci", "ich9-usb-ehci1", "piix3-usb-uhci"};
  return m;
}

// Disk and disc devices: the bus they put a drive on, and whether it is a disc.
struct DiskModel {
  const char* bus;
  bool cdrom;
};
std::optional<DiskModel> disk_model(const std::string& model) {
  // The IDE models land on sata, in line with what drive_option() does for if=ide.
  static const std::map<std::string, DiskModel> m{
      {"virtio-blk-pci", {"virtio", false}}, {"virtio-blk", {"virtio", false}}, {"virtio-blk-device", {"virtio", false}},
      {"ide-hd", {"sata", false}},           {"ide-drive", {"sata", false}},    {"scsi-hd", {"scsi", false}},
      {"nvme", {"nvme", false}},             {"usb-storage", {"usb", false}},   {"ide-cd", {"sata", true}},
      {"scsi-cd", {"scsi", true}}};
  auto it = m.find(model);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// A drive as collected from the line. Its bus, kind and boot index may still change in finish(),
// when the -device that names its id is applied.
struct Drive {
  std::string id;  // "" when it had none
  std::string file;
  std::optional<std::string> format, cache;
  std::string bus = "sata";
  bool cdrom = false, discard = false, readonly = false;
  std::optional<std::int64_t> boot_index;
  bool needs_device = false;  // if=none: only a -device puts it on a bus
  // Set in finish() when a device claims the drive, so a second device with the same drive id
  // doesn't find it again.
  bool attached = false;
};

// A port forward after reading: host_addr is filled in by host_forward() when the line gave none,
// so it isn't empty here.
struct Forward {
  std::string proto, host_addr;
  std::int64_t host_port = 0, guest_port = 0;
};

struct UserNet {
  std::vector<Forward> forwards;
};

// Good for one command line. The members gather state as the words are read and finish() moves
// several of them out, so a second read() on the same object would start from leftovers.
class CommandReader {
 public:
  // `args` are the words after the program. `in` is kept by reference and must outlive the reader.
  CommandReader(const CommandImportInput& in, std::string program, std::vector<std::string> args, bool windows)
      : in_(in), program_(std::move(program)), args_(std::move(args)), windows_(windows) {}

  CommandImport read() {
    // Cuts the 12 characters of the prefix, so "qemu-system-x86_64" gives "x86_64". The program
    // must already be known to have such a name; substr() throws on one shorter than the prefix.
    arch_ = program_base(program_).substr(std::string("qemu-system-").size());
    for (std::size_t i = 0; i < args_.size(); ++i) {
      std::string word = args_[i];
      if (word.size() < 2 || word[0] != '-') {
        // A script's "$@" (or %* in cmd) and the like: what they stand for isn't known here.
        if (word.find('$') != std::string::npos || (windows_ && word.find('%') != std::string::npos)) {
          note("The word " + word + " was left out: Corrivan doesn't expand shell variables.");
          continue;
        }
        // QEMU reads a lone word as the first hard disk.
        add_plain_disk(word, "sata");
        continue;
      }
      // QEMU takes "--name" like "-name". `opt` is the form used for comparing, `word` keeps the
      // spelling for options passed on as written.
      std::string opt = word.rfind("--", 0) == 0 && word.size() > 2 ? word.substr(1) : word;
      if (flag_options().count(opt)) {
        flag(opt, word);
        continue;
      }
      // An option at the very end without its value is kept as it stands, so there is no read past
      // the last word.
      if (i + 1 >= args_.size()) {
        leftover({word});
        continue;
      }
      // The next word is the value whatever it looks like, even with a leading dash, and moving
      // `i` keeps it from being read again as an option.
      std::string value = args_[++i];
      option(opt, word, value);
    }
    return finish();
  }

 private:
  void note(std::string text) {
    // Cleaned before the comparison, so the same remark made for several options shows up once.
    text = sanitize_line(text);
    if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(std::move(text));
  }
  // Kept for QEMU as written, and listed for the user to look at.
  void leftover(const std::vector<std::string>& words) {
    // Both lists get the words in the order given. An option and its value must come in one call
    // to stay next to each other in extra_args.
    for (const auto& w : words) {
      unrecognised_.push_back(w);
      extra_args_.push_back(w);
    }
  }
  void dropped(const std::string& opt, const std::string& reason) {
    note(reason + ", so " + opt + " was left out.");
  }

  // A path as QEMU would open it from the working folder.
  std::string path(const std::string& written) {
    // Absolute and empty paths come back as they are, apart from the slashes when the line is a
    // Windows one.
    std::string p = written;
    if (windows_) {
      std::replace(p.begin(), p.end(), '\\', '/');
      // C:\vms\win.qcow2 names a file on another computer: its name is what is left.
      static const std::regex drive("^[A-Za-z]:/");
      if (std::regex_search(p, drive)) {
        // "C:\vms\win.qcow2" has become "C:/vms/win.qcow2" and now "win.qcow2". It then goes on as
        // a relative path and gets the working directory in front.
        p = p.substr(p.find_last_of('/') + 1);
        if (!drive_noted_) {
          drive_noted_ = true;
          note("Windows paths such as " + written + " were read as the file name alone (" + p +
               "), relative to the working directory.");
        }
      }
    }
    // substr(1) keeps the slash: with the home /home/me, "~/vms/a.img" gives "/home/me/vms/a.img".
    // "~other/a.img" isn't expanded and counts as relative.
    if (p.rfind("~/", 0) == 0 && !in_.home.empty()) return in_.home + p.substr(1);
    if (p.empty() || p.front() == '/') return p;
    if (in_.working_dir) return *in_.working_dir + "/" + p;
    // The remark names a path, so note() wouldn't see the next one as a duplicate; the flag keeps
    // it to the first path.
    if (!relative_noted_) {
      relative_noted_ = true;
      note("Relative paths such as " + p + " were kept as written; give a working directory to resolve them.");
    }
    return p;
  }
  // "nbd:…", "https://…", "json:{…}": not a file on this computer.
  // One letter before the colon is a Windows drive, never a protocol.
  static bool protocol(const std::string& file) {
    // The pattern wants at least two characters before the colon, so "D:/a.img" is a file and
    // "nbd:host:10809" a protocol. A path with a slash before its colon, such as "vms/a:1.img",
    // doesn't match either.
    static const std::regex re("^[A-Za-z][A-Za-z0-9+.-]+:.*");
    return std::regex_match(file, re) && file.find('/') != 0 && file.find(':') < file.find('/');
  }

  void flag(const std::string& opt, const std::string& word) {
    if (opt == "-enable-kvm") {
      // Remembered apart from the named accelerators, because finish() puts kvm in front of them.
      enable_kvm_ = true;
    } else if (opt == "-nodefaults") {
      nodefaults_ = true;
    } else if (opt == "-no-user-config") {
    } else if (opt == "-no-reboot") {
      boot_["no_reboot"] = true;
    } else if (opt == "-usb") {
      // Gives way to a controller already named by -device; one named later replaces it in
      // device_option().
      if (!usb_controller_) usb_controller_ = "qemu-xhci";
    } else if (opt == "-sdl") {
      display_option("-display", "sdl");
    } else if (auto why = dropped_reason(opt)) {
      dropped(opt, *why);
    } else {
      leftover({word});
    }
  }

  void option(const std::string& opt, const std::string& word, const std::string& value) {
    // Asked first, so an option Corrivan sets itself can't reach the branches below or extra_args
    // through them.
    if (auto why = dropped_reason(opt)) return dropped(opt, *why);
    if (opt == "-name") {
      for (const auto& p : parse_qemu_options(value, "guest"))
        if (p.key == "guest") cmd_name_ = p.value;
    } else if (opt == "-machine" || opt == "-M") {
      machine_option(value);
    } else if (opt == "-accel") {
      auto parts = parse_qemu_options(value, "accel");
      // The configuration's list holds accelerator names alone. An option with more, such as
      // "tcg,thread=multi", adds its name to the list and is also passed on whole, so that its
      // settings aren't lost.
      std::vector<QemuOptionPart> rest;
      for (const auto& p : parts) {
        if (p.key == "accel") accels_.push_back(p.value);
        else rest.push_back(p);
      }
      if (!rest.empty()) leftover({word, value});
    } else if (opt == "-cpu") {
      cpu_option(value);
    } else if (opt == "-smp") {
      smp_option(value);
    } else if (opt == "-m") {
      memory_option(word, value);
    } else if (opt == "-drive") {
      drive_option(word, value);
    } else if (opt == "-hda" || opt == "-hdb" || opt == "-hdc" || opt == "-hdd") {
      add_plain_disk(value, "sata");
    } else if (opt == "-cdrom") {
      Drive d;
      d.cdrom = true;
      d.file = path(value);
      drives_.push_back(d);
    } else if (opt == "-bios") {
      // Added directly rather than through leftover(): the option is understood and gets a note,
      // so it shouldn't be listed as unrecognised. -kernel, -initrd and -append are handled the
      // same way.
      extra_args_.push_back("-bios");
      extra_args_.push_back(path(value));
      note("The firmware " + path(value) + " is passed to QEMU with -bios, as before.");
    } else if (opt == "-pflash") {
      // The first flash file is the firmware code, one after it the variables.
      pflash(path(value), pflash_count_ == 0);
    } else if (opt == "-kernel" || opt == "-initrd") {
      // A direct kernel boot: the engine has no member for it, QEMU takes it as written.
      extra_args_.push_back(word);
      extra_args_.push_back(path(value));
      note(std::string(opt == "-kernel" ? "The kernel " : "The initial RAM disk ") + path(value) +
           " is passed to QEMU with " + opt + ", as before.");
    } else if (opt == "-append") {
      extra_args_.push_back(word);
      extra_args_.push_back(value);
      note("The kernel command line is passed to QEMU with -append, as before.");
    } else if (opt == "-dtb" || opt == "-fda" || opt == "-fdb") {
      // Kept for QEMU, but with the path resolved, since QEMU won't be started from the working
      // directory of the original command.
      leftover({word, path(value)});
    } else if (opt == "-netdev") {
      netdev_option(word, value);
    } else if (opt == "-net") {
      net_option(word, value);
    } else if (opt == "-nic") {
      nic_option(word, value);
    } else if (opt == "-device") {
      device_option(value);
    } else if (opt == "-vga") {
      static const std::map<std::string, std::string> vga{{"std", "std"},       {"cirrus", "cirrus"},
                                                          {"virtio", "virtio-vga"}, {"qxl", "qxl-vga"},
                                                          {"vmware", "vmware-svga"}, {"none", "none"}};
      // "none" is a known value and is stored as such, which finish() can tell from no choice at
      // all.
      auto it = vga.find(value);
      if (it == vga.end()) leftover({word, value});
      else display_device_ = it->second;
    } else if (opt == "-display") {
      display_option(word, value);
    } else if (opt == "-usbdevice") {
      if (value == "tablet") usb_tablet_ = true;
      else if (value == "keyboard") usb_keyboard_ = true;
      else leftover({word, value});
    } else if (opt == "-boot") {
      boot_option(value);
    } else if (opt == "-rtc") {
      for (const auto& p : parse_qemu_options(value, "")) {
        if (p.key == "base" && (p.value == "localtime" || p.value == "utc")) rtc_localtime_ = p.value == "localtime";
        else note("The clock option " + join_qemu_options({p}) + " was left out.");
      }
    } else if (opt == "-smbios") {
      // Kept whole and in order; the parts of an SMBIOS entry aren't read here.
      smbios_.push_back(value);
    } else if (opt == "-uuid") {
      // Carried into the configuration, though import_config() puts a new uuid over it when the
      // machine is made.
      uuid_ = value;
    } else if (opt == "-msg") {
      // The engine sets QEMU's messages its own way.
    } else if (opt == "-tpmdev") {
      // Held back until finish(), because the TPM -device that decides its fate may come later on
      // the line.
      tpmdevs_.push_back({word, value});
    } else {
      leftover({word, value});
    }
  }

  // "q35,accel=kvm:tcg,usb=off" sets the machine to q35, adds kvm and tcg to machine_accels_ and
  // passes on "-machine usb=off".
  void machine_option(const std::string& value) {
    std::vector<QemuOptionPart> rest;
    for (const auto& p : parse_qemu_options(value, "type")) {
      if (p.key == "type") machine_ = p.value;
      else if (p.key == "accel") {
        // Walks the list from colon to colon. Empty names, as in "kvm::tcg", are skipped, and the
        // last name ends the loop because no colon follows it.
        std::size_t pos = 0;
        while (pos <= p.value.size()) {
          std::size_t colon = p.value.find(':', pos);
          std::string a = p.value.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
          if (!a.empty()) machine_accels_.push_back(a);
          if (colon == std::string::npos) break;
          pos = colon + 1;
        }
      } else rest.push_back(p);
    }
    // QEMU merges several -machine options, so the rest still reaches it.
    if (!rest.empty()) leftover({"-machine", join_qemu_options(rest)});
  }

  void cpu_option(const std::string& value) {
    // "host,+vmx,pmu=off" gives the model host and the flags "+vmx" and "pmu=off".
    auto parts = parse_qemu_options(value, "model");
    static const std::regex flag_re("^([+-][A-Za-z0-9_.-]+|[A-Za-z0-9_.-]+=[A-Za-z0-9_.-]+)$");
    for (const auto& p : parts) {
      if (p.key == "model") {
        cpu_model_ = p.value;
        continue;
      }
      // A bare name without a sign means the feature is switched on, so "vmx" becomes "+vmx".
      std::string f = p.bare ? (p.key.front() == '+' || p.key.front() == '-' ? p.key : "+" + p.key) : p.key + "=" + p.value;
      // The pattern lets through signed names and name=value with plain characters, so a flag
      // can't bring a comma or space into the -cpu value built from it.
      if (std::regex_match(f, flag_re)) cpu_flags_.push_back(f);
      else note("The processor flag " + f + " was left out.");
    }
  }

  // "-smp 8,threads=2" gives 1 socket, 4 cores and 2 threads. "-smp 8,sockets=2" gives 2 sockets
  // of 4 cores with 1 thread each.
  void smp_option(const std::string& value) {
    std::optional<std::int64_t> cpus, sockets, cores, threads;
    for (const auto& p : parse_qemu_options(value, "cpus")) {
      // A value that isn't a small number leaves `n` empty, so the part falls through to the note
      // even when its key is known.
      auto n = small_count(p.value);
      if (p.key == "cpus" && n) cpus = n;
      else if (p.key == "sockets" && n) sockets = n;
      else if (p.key == "cores" && n) cores = n;
      else if (p.key == "threads" && n) threads = n;
      else note("The processor option " + join_qemu_options({p}) + " was left out.");
    }
    // At least 1, so the divisions below can't be by zero; each branch also divides by a socket or
    // core count it knows to be 1 or more.
    std::int64_t t = std::max<std::int64_t>(threads.value_or(1), 1);
    std::int64_t total = cpus.value_or(0);
    std::int64_t s = sockets.value_or(0), c = cores.value_or(0);
    // As QEMU fills in what is missing: cores before sockets.
    if (s < 1 && c < 1) {
      // `total` is 0 when no cpus were given; max() then still yields one core, and likewise one
      // core or socket in the branches below.
      s = 1;
      c = std::max<std::int64_t>(total / t, 1);
    } else if (c < 1) {
      c = std::max<std::int64_t>(total / (s * t), 1);
    } else if (s < 1) {
      s = std::max<std::int64_t>(total / (c * t), 1);
    }
    sockets_ = s;
    cores_ = c;
    threads_ = t;
  }

  void memory_option(const std::string& word, const std::string& value) {
    // The option is passed on whole when its size can't be read, and memory_mib_ keeps its earlier
    // value. "4G,slots=2" sets 4096 and leaves a note about slots.
    bool read = false;
    for (const auto& p : parse_qemu_options(value, "size")) {
      if (p.key == "size") {
        if (auto mib = size_mib(p.value)) {
          memory_mib_ = *mib;
          read = true;
        }
      } else {
        note("The memory option " + join_qemu_options({p}) + " was left out.");
      }
    }
    if (!read) leftover({word, value});
  }

  // For disks given by file name alone. They have no id and don't need a device, so finish() lists
  // them without looking for one.
  void add_plain_disk(const std::string& file, const std::string& bus) {
    Drive d;
    d.file = path(file);
    d.bus = bus;
    drives_.push_back(d);
  }

  // `code` picks which member the file fills. The counter goes up for both kinds, since callers
  // use it to tell the first flash file from those after it.
  void pflash(const std::string& file, bool code) {
    firmware_["kind"] = "uefi";
    firmware_[code ? "code" : "vars"] = file;
    ++pflash_count_;
  }

  void drive_option(const std::string& word, const std::string& value) {
    auto parts = parse_qemu_options(value, "");
    Drive d;
    // QEMU's usual interface when if= isn't given, so such a drive ends up on sata.
    std::string iface = "ide";
    // Collected first and noted at the end: when the whole option is passed on as written, these
    // members aren't left out, and a note would be untrue.
    std::vector<std::string> left_out;
    std::optional<std::string> unit;
    for (const auto& p : parts) {
      if (p.key == "file") d.file = p.value;
      else if (p.key == "if") iface = p.value;
      else if (p.key == "format") d.format = p.value;
      else if (p.key == "media") d.cdrom = p.value == "cdrom";
      else if (p.key == "cache") d.cache = p.value;
      else if (p.key == "discard") d.discard = p.value == "unmap" || p.value == "on";
      else if (p.key == "readonly") d.readonly = is_on(p.value);
      else if (p.key == "index") {
      } else if (p.key == "unit") unit = p.value;
      else if (p.key == "id") d.id = p.value;
      else left_out.push_back(join_qemu_options({p}));
    }
    // Must come before path(), which would take "nbd:host:10809" for a relative file name and put
    // the working directory in front.
    if (!d.file.empty() && protocol(d.file)) return leftover({word, value});
    if (iface == "pflash") {
      if (d.file.empty()) return leftover({word, value});
      // A unit number decides when there is one: 0 is the code, another the variables. Without it
      // the order on the line does, as for -pflash.
      bool code = unit ? *unit == "0" : pflash_count_ == 0;
      pflash(path(d.file), code);
      return;
    }
    // Interfaces outside these four, such as sd or floppy, have no bus here, so the option goes to
    // QEMU whole.
    if (iface == "virtio") d.bus = "virtio";
    else if (iface == "ide") d.bus = "sata";
    else if (iface == "scsi") d.bus = "scsi";
    else if (iface == "none") d.needs_device = true;
    else return leftover({word, value});
    // The remark about SATA comes once from finish(), however many such drives there are.
    if (iface == "ide") ide_seen_ = true;
    if (!d.file.empty()) d.file = path(d.file);
    for (const auto& l : left_out) note("The drive option " + l + " was left out.");
    drives_.push_back(d);
  }

  void netdev_option(const std::string& word, const std::string& value) {
    auto parts = parse_qemu_options(value, "type");
    std::string type, id;
    for (const auto& p : parts) {
      if (p.key == "type") type = p.value;
      if (p.key == "id") id = p.value;
    }
    // A network of another type, such as tap, goes to QEMU as written. Its id isn't put in
    // netdevs_, so device_option() keeps the card that names it as written too, and the pair stays
    // together.
    if (type != "user") {
      foreign_netdevs_.insert(id);
      return leftover({word, value});
    }
    // device_option() looks up the network under this id when a later -device names it. A repeated
    // id replaces the earlier entry.
    netdevs_[id] = user_net(parts);
  }

  // Shared by -netdev, -nic and -net user. The forwards are the part that is kept; other members
  // end in a note, so callers take out what they read themselves.
  UserNet user_net(const std::vector<QemuOptionPart>& parts) {
    UserNet net;
    for (const auto& p : parts) {
      if (p.key == "type" || p.key == "id") continue;
      if (p.key == "hostfwd") {
        if (auto f = host_forward(p.value)) net.forwards.push_back(*f);
        else note("The port forward " + p.value + " couldn't be read, so it was left out.");
      } else if (p.key == "smb" || p.key == "guestfwd") {
        note("Corrivan doesn't reach into this computer from the guest, so " + p.key + "= was left out.");
      } else {
        note("The network option " + join_qemu_options({p}) + " was left out.");
      }
    }
    return net;
  }

  // [tcp|udp]:[hostaddr]:hostport-[guestaddr]:guestport
  std::optional<Forward> host_forward(const std::string& text) {
    // "tcp::2222-:22" has an empty host address, host port 2222 and guest port 22. The protocol
    // may be left empty and is then tcp. An address with colons in it, as in IPv6, doesn't match.
    static const std::regex re("^(tcp|udp)?:([^:]*):([0-9]{1,5})-([^:]*):([0-9]{1,5})$");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::nullopt;
    Forward f;
    f.proto = m[1].str().empty() ? "tcp" : m[1].str();
    f.host_addr = m[2].str();
    f.host_port = std::stoll(m[3].str());
    f.guest_port = std::stoll(m[5].str());
    // Five digits can reach 99999, hence the range check. Host port 0 is let through, guest port 0
    // isn't.
    if (f.host_port > 65535 || f.guest_port < 1 || f.guest_port > 65535) return std::nullopt;
    if (f.host_addr.empty()) {
      // QEMU would listen on every address; here only this computer reaches it.
      f.host_addr = "127.0.0.1";
      note("Port forwards without an address listen on 127.0.0.1 here, so only this computer reaches them.");
    }
    return f;
  }

  // The one place that writes a card, so cards from -device, -nic, -net and the default have the
  // same members. An empty mac means the line named none.
  void add_nic(const std::string& model, const std::string& mac, const UserNet& net) {
    json forwards = json::array();
    for (const auto& f : net.forwards)
      forwards.push_back({{"label", ""},
                          {"proto", f.proto},
                          {"host_addr", f.host_addr},
                          {"host_port", f.host_port},
                          {"guest_port", f.guest_port}});
    nics_.push_back({{"model", model}, {"mac", mac}, {"forwards", forwards}});
  }

  // Goes by part of the name, so a versioned machine such as "pc-q35-8.2" counts as q35 as well.
  std::string default_nic_model() const { return machine_.find("q35") != std::string::npos ? "e1000e" : "e1000"; }

  void nic_option(const std::string& word, const std::string& value) {
    auto parts = parse_qemu_options(value, "type");
    // Relies on the parser giving at least one part, with the type first.
    std::string type = parts.front().value;
    // Set before the type is looked at: "-nic none" and cards passed on as written must also keep
    // finish() from adding the default card.
    network_given_ = true;
    if (type == "none") return;
    if (type != "user") return leftover({word, value});
    std::string model = default_nic_model(), mac;
    // Model and mac are held out, or user_net() would report them as left out.
    std::vector<QemuOptionPart> net_parts;
    for (const auto& p : parts) {
      if (p.key == "model") model = p.value;
      else if (p.key == "mac") mac = p.value;
      else net_parts.push_back(p);
    }
    add_nic(model, mac, user_net(net_parts));
  }

  // The old form: -net nic,model=… with -net user,hostfwd=… on one hub.
  void net_option(const std::string& word, const std::string& value) {
    auto parts = parse_qemu_options(value, "type");
    std::string type = parts.front().value;
    network_given_ = true;
    if (type == "none") return;
    if (type == "nic") {
      std::string model = default_nic_model(), mac;
      for (const auto& p : parts) {
        if (p.key == "model") model = p.value;
        if (p.key == "macaddr") mac = p.value;
      }
      // Cards and forwards come in separate -net options in either order, so both are collected
      // here and joined in finish().
      old_nics_.push_back({model, mac});
    } else if (type == "user") {
      UserNet net = user_net(parts);
      old_forwards_.insert(old_forwards_.end(), net.forwards.begin(), net.forwards.end());
    } else {
      leftover({word, value});
    }
  }

  void device_option(const std::string& value) {
    // The branches below are tried in order and each asks whether it understands all the members
    // of the device. One that doesn't leaves it to the last line, where the text goes into
    // extra_devices unchanged. The driver name must be the first part.
    auto parts = parse_qemu_options(value, "driver");
    const std::string model = parts.front().value;
    auto get = [&](const char* key) -> std::optional<std::string> {
      for (const auto& p : parts)
        if (p.key == key) return p.value;
      return std::nullopt;
    };
    // Only placement members besides the ones read: anything else keeps the device as written.
    auto only = [&](std::initializer_list<const char*> keys) {
      // Starts after the driver name. id, bus and addr are accepted and dropped, because the
      // engine places the device itself.
      return std::all_of(parts.begin() + 1, parts.end(), [&](const QemuOptionPart& p) {
        return p.key == "id" || p.key == "bus" || p.key == "addr" ||
               std::any_of(keys.begin(), keys.end(), [&](const char* k) { return p.key == k; });
      });
    };
    // The count() comes before the [] below, which would otherwise create an empty network under
    // an unknown id.
    if (nic_models().count(model) && get("netdev") && netdevs_.count(*get("netdev")) && only({"netdev", "mac"})) {
      network_given_ = true;
      // The short name and the virtio-mmio variant both become the PCI card.
      std::string nic_model = model == "virtio-net" || model == "virtio-net-device" ? "virtio-net-pci" : model;
      add_nic(nic_model, get("mac").value_or(""), netdevs_[*get("netdev")]);
      // Keeps finish() from reporting this network as one without a card.
      used_netdevs_.insert(*get("netdev"));
      return;
    }
    if (auto dm = disk_model(model); dm && get("drive") && only({"drive", "bootindex", "serial", "drive_id"})) {
      // Stored rather than applied, since the -drive it names may come later on the line.
      device_drives_.push_back({*get("drive"), *dm, get("bootindex")});
      return;
    }
    if ((model == "ahci" || model == "virtio-scsi-pci" || model == "ich9-ahci") && only({})) return;  // Corrivan adds its own
    if (usb_controllers().count(model) && only({})) {
      usb_controller_ = model;
      return;
    }
    if (model == "usb-tablet" && only({})) {
      usb_tablet_ = true;
      return;
    }
    if (model == "usb-kbd" && only({})) {
      usb_keyboard_ = true;
      return;
    }
    if (auto it = display_models().find(model); it != display_models().end() && only({})) {
      display_device_ = it->second;
      return;
    }
    if ((model == "tpm-tis" || model == "tpm-crb") && get("tpmdev")) {
      // Setting tpm_ also makes finish() drop the collected -tpmdev options, whose backend this
      // device would have used.
      tpm_ = true;
      note("The TPM is Corrivan's own, with a new state.");
      return;
    }
    // The card stays as written, but it is still the machine's network card, so finish() must not
    // add the default one.
    if (nic_models().count(model)) network_given_ = true;
    extra_devices_.push_back(value);
  }

  void display_option(const std::string& word, const std::string& value) {
    auto parts = parse_qemu_options(value, "type");
    std::string type = parts.front().value;
    if (type == "none") {
      native_window_.reset();
    } else if (type == "gtk" || type == "sdl") {
      // Builds without that window library refuse to start; the console always works.
      native_window_.reset();
      note("Corrivan shows the screen in its own console, so -display " + type +
           " was left out; a window can be chosen in the hardware.");
      return;
    } else if (type == "vnc") {
      dropped(word + " vnc", "Corrivan runs its own console");
      return;
    } else {
      note("The display " + type + " was left out; the console shows the machine's screen.");
      return;
    }
    // Reached for the type none alone, as the other branches return. Counting starts at 1 to skip
    // the type itself.
    for (std::size_t k = 1; k < parts.size(); ++k) note("The display option " + join_qemu_options({parts[k]}) + " was left out.");
  }

  void boot_option(const std::string& value) {
    // A bare value is the order, so "-boot d" and "-boot order=d" read the same. once= is treated
    // as a lasting order, and the last one given wins.
    for (const auto& p : parse_qemu_options(value, "order")) {
      if (p.key == "menu") boot_["menu"] = is_on(p.value);
      else if (p.key == "order" || p.key == "once") boot_order_ = p.value;
      else note("The boot option " + join_qemu_options({p}) + " was left out.");
    }
  }

  CommandImport finish() {
    // Drives placed by -device.
    for (const auto& [drive_id, dm, bootindex] : device_drives_) {
      // This loop must run before the disks are written, as it settles each drive's bus, kind and
      // boot index.
      const std::string& wanted = drive_id;  // a lambda can't name a structured binding in every compiler
      // Drives without an id are skipped, or a device with an empty drive= would claim the first
      // of them.
      auto it = std::find_if(drives_.begin(), drives_.end(),
                             [&](const Drive& d) { return !d.id.empty() && d.id == wanted && !d.attached; });
      if (it == drives_.end()) {
        note("A device names the drive " + drive_id + ", which isn't there, so it was left out.");
        continue;
      }
      it->attached = true;
      it->bus = dm.bus;
      // Either side can make it a disc: media=cdrom on the drive, or a model such as scsi-cd.
      it->cdrom = it->cdrom || dm.cdrom;
      if (bootindex) {
        // Boot indexes from 0 to 99 are taken; with another value the drive has none.
        if (auto n = small_count(*bootindex); n && *n <= 99) it->boot_index = *n;
      }
    }
    json disks = json::array(), cdroms = json::array();
    // The first c or d in the order decides and other letters are passed over: "dc" starts from
    // the first disc, "nc" from the first disk.
    bool first_disk_boot = false, first_cd_boot = false;
    for (const auto& c : boot_order_) {
      if (c == 'c' && !first_cd_boot) first_disk_boot = true;
      if (c == 'd' && !first_disk_boot) first_cd_boot = true;
      if (c == 'c' || c == 'd') break;
    }
    // Indexes given on devices outrank the letters of -boot. One such index on any drive turns off
    // the letter rule for all of them.
    bool any_boot_index = std::any_of(drives_.begin(), drives_.end(), [](const Drive& d) { return d.boot_index.has_value(); });
    for (auto& d : drives_) {
      if (d.needs_device && !d.attached) {
        note("The drive " + (d.id.empty() ? d.file : d.id) + " isn't on any device, so it was left out.");
        continue;
      }
      json boot = d.boot_index ? json(*d.boot_index) : json(nullptr);
      // A disc drive without a file is kept as an empty one, while a disk without a file is
      // skipped below. Discs on virtio or nvme move to sata.
      if (d.cdrom) {
        if (!any_boot_index && first_cd_boot && cdroms.empty()) boot = 0;
        cdroms.push_back({{"label", ""},
                          {"file", d.file.empty() ? json(nullptr) : json(d.file)},
                          {"bus", d.bus == "virtio" || d.bus == "nvme" ? "sata" : d.bus},
                          {"boot_index", boot}});
      } else {
        if (d.file.empty()) continue;
        // disks is still empty until the first disk is written, so skipped drives don't use up the
        // boot index.
        if (!any_boot_index && first_disk_boot && disks.empty()) boot = 0;
        disks.push_back({{"file", d.file},
                         {"format", d.format ? json(*d.format) : json(nullptr)},
                         {"bus", d.bus},
                         {"cache", d.cache ? json(*d.cache) : json(nullptr)},
                         {"discard", d.discard},
                         {"readonly", d.readonly},
                         {"boot_index", boot}});
      }
    }
    if (ide_seen_) note("IDE drives are connected as SATA here.");

    // The old -net form: each NIC on the one user network.
    for (std::size_t k = 0; k < old_nics_.size(); ++k)
      add_nic(old_nics_[k].first, old_nics_[k].second, UserNet{k == 0 ? old_forwards_ : std::vector<Forward>{}});
    for (const auto& [id, net] : netdevs_)
      if (!used_netdevs_.count(id)) note("The network " + id + " isn't on any card, so it was left out.");
    // Without -nodefaults QEMU gives a machine one network card.
    if (!network_given_ && !nodefaults_ && nics_.empty()) add_nic(default_nic_model(), "", UserNet{});

    // Without a TPM device that was taken over, the backend goes to QEMU as written. This has to
    // happen before extra_args_ and unrecognised_ are put into the result below.
    for (const auto& [word, value] : tpmdevs_)
      if (!tpm_) leftover({word, value});

    // Names from a script or a paste: as a name of the library shows them.
    std::string name = cleaned_name(in_.name);
    // The caller's name comes first, then the guest name from -name, then "imported". A caller's
    // name of "imported" counts as that placeholder, so the guest name replaces it.
    const std::string named = cleaned_name(cmd_name_);
    bool blank = name.empty();
    if ((blank || name == "imported") && !named.empty()) name = named;
    else if (blank) name = "imported";

    json config = {{"name", name}, {"arch", arch_}};
    // QEMU's Arm programs have no default machine, so virt is filled in for them and pc for the
    // rest.
    config["machine"] = machine_.empty() ? (arch_ == "aarch64" || arch_ == "arm" ? "virt" : "pc") : machine_;
    config["memory_mib"] = memory_mib_;
    // The order is the order of preference: those from -machine, then those from -accel. kvm from
    // -enable-kvm goes to the front unless it is listed already, so "-enable-kvm" alone gives kvm,
    // tcg.
    std::vector<std::string> accels = machine_accels_;
    for (const auto& a : accels_) accels.push_back(a);
    if (enable_kvm_ && std::find(accels.begin(), accels.end(), "kvm") == accels.end()) accels.insert(accels.begin(), "kvm");
    // QEMU would refuse to start without KVM; here the machine still starts, in emulation.
    if (!accels.empty() && std::find(accels.begin(), accels.end(), "tcg") == accels.end()) {
      accels.push_back("tcg");
      note("TCG was added after " + accels.front() + ", so the machine also starts where that isn't available.");
    }
    // TCG is always one of the accelerators now, and it can't run the model "host";
    // the automatic model is host under KVM and max under TCG.
    std::string model = cpu_model_.empty() ? "auto" : cpu_model_;
    if (model == "host") {
      model = "auto";
      note("The processor model host runs only with KVM, so it became the automatic model: host with KVM, max "
           "without it.");
    }
    config["cpu"] = {{"sockets", sockets_}, {"cores", cores_}, {"threads", threads_}, {"model", model}, {"flags", cpu_flags_}};
    // Without any accelerator on the line the choice is left to the engine, and no list is
    // written.
    config["accel"] = accels.empty() ? json{{"mode", "auto"}} : json{{"mode", "explicit"}, {"list", accels}};
    config["disks"] = disks;
    config["cdroms"] = cdroms;
    config["nics"] = nics_;
    // Falls back to std when nothing was chosen; "-vga none" has stored the word none and keeps
    // it.
    config["display"] = {{"device", display_device_.empty() ? "std" : display_device_},
                         {"vnc", true},
                         {"native_window", native_window_ ? json(*native_window_) : json(nullptr)}};
    config["usb"] = {{"controller", usb_controller_ ? json(*usb_controller_) : json(nullptr)},
                     {"tablet", usb_tablet_},
                     {"keyboard", usb_keyboard_}};
    // firmware, tpm and boot are written when the line said something about them; otherwise the
    // configuration has no such member.
    if (!firmware_.empty()) config["firmware"] = firmware_;
    if (tpm_) config["tpm"] = {{"enabled", true}};
    if (!boot_.empty()) config["boot"] = boot_;
    config["rtc_localtime"] = rtc_localtime_;
    config["smbios"] = smbios_;
    config["extra_devices"] = extra_devices_;
    config["extra_args"] = extra_args_;
    if (!uuid_.empty()) config["uuid"] = uuid_;

    CommandImport out;
    out.config = std::move(config);
    out.program = program_;
    // The guest name as the command line had it, while config["name"] holds the cleaned and
    // possibly replaced one.
    out.guest_name = cmd_name_;
    out.notes = std::move(notes_);
    out.unrecognised = std::move(unrecognised_);
    return out;
  }

  const CommandImportInput& in_;
  std::string program_;
  std::vector<std::string> args_;
  std::string arch_;
  std::vector<std::string> notes_, unrecognised_, extra_args_, extra_devices_, smbios_;
  // Switches on backslashes and drive letters in path(), and % as a sign of a variable in read().
  bool windows_ = false;
  bool relative_noted_ = false, drive_noted_ = false;
  std::string cmd_name_, machine_, cpu_model_, uuid_, display_device_, boot_order_;
  std::vector<std::string> machine_accels_, accels_, cpu_flags_;
  bool enable_kvm_ = false, nodefaults_ = false, ide_seen_ = false, network_given_ = false, tpm_ = false;
  std::int64_t memory_mib_ = 128, sockets_ = 1, cores_ = 1, threads_ = 1;  // QEMU's defaults
  std::vector<Drive> drives_;
  struct DeviceDrive {
    std::string drive;
    DiskModel model;
    std::optional<std::string> bootindex;
  };
  // Devices waiting for finish() to match them with drives_ by id.
  std::vector<DeviceDrive> device_drives_;
  std::map<std::string, UserNet> netdevs_;
  std::set<std::string> used_netdevs_, foreign_netdevs_;
  // Model and mac of each "-net nic"; the mac is empty when none was given.
  std::vector<std::pair<std::string, std::string>> old_nics_;
  std::vector<Forward> old_forwards_;
  json nics_ = json::array();
  json firmware_ = json::object();
  int pflash_count_ = 0;
  std::optional<std::string> usb_controller_, native_window_;
  bool usb_tablet_ = false, usb_keyboard_ = false, rtc_localtime_ = false;
  json boot_ = json::object();
  std::vector<std::pair<std::string, std::string>> tpmdevs_;
};

}  // namespace

// `args` must not contain the program itself. The reader lives for this one call, so its reference
// to `input` doesn't outlast the caller's object.
CommandImport translate_qemu_options(const CommandImportInput& input, std::string program,
                                     std::vector<std::string> args, bool windows) {
  return CommandReader(input, std::move(program), std::move(args), windows).read();
}

}  // namespace cvd
