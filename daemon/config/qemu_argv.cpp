/*
 * Translates a machine's JSON configuration into a QEMU command line. build_argv creates a Builder
 * for one call; its run() goes through the sections in a fixed order, each appending to a shared
 * ArgvPlan of arguments, the settings they came from, errors, warnings and planned forwards. Most
 * problems are recorded and the build goes on, so one pass gathers as many as it can, and the
 * arguments may be incomplete when the plan holds errors. Some sections rely on state left by
 * earlier ones, such as the chosen accelerator, the machine type and the controllers already
 * added. The free functions after the class answer smaller questions from the same configuration
 * or plan.
 */
#include "config/qemu_argv.hpp"

#include "config/qemu_options.hpp"
#include "core/control_chars.hpp"
#include "engine/records/json_integer.hpp"
#include "engine/records/json_members.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

namespace cvd {
namespace {

using nlohmann::json;

// Names QEMU reads before any option (the -cpu model, the -machine type, device
// and backend names): ",," can't protect them, so only plain names pass.
bool plain_name(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}


// QEMU ids: a letter first, then letters, digits, '-', '.', '_'.
bool qemu_id_ok(const std::string& s) {
  // One letter plus at most 62 more characters, so 63 in all; qemu_drive_id accepts the same ids.
  static const std::regex re("^[A-Za-z][A-Za-z0-9_.-]{0,62}$");
  return std::regex_match(s, re);
}

// Accepts numeric addresses only: "localhost" is refused because inet_pton looks up no names.
// `loopback` is written only when the result is true, so callers set it beforehand.
bool ip_literal(const std::string& s, bool* loopback) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    *loopback = (ntohl(a4.s_addr) >> 24) == 127;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    *loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    return true;
  }
  return false;
}

// The user-mode networks: 10.0.2.0/24 (QEMU's own) for the first card, then
// 10.0.3.0/24 and on; each gives its guest .15 and its host .2.
constexpr std::size_t kMaxNics = 254;
std::string usernet_subnet(std::size_t card) { return "10.0." + std::to_string(card + 2) + ".0/24"; }

std::string ordinal_drive(const char* kind, std::size_t i) {
  return std::string(kind) + " " + std::to_string(i + 1);
}

// Used for a single build: run() moves the plan out, and the flags and sets below only ever grow.
// It keeps references to the configuration, host and paths, which must outlive it.
class Builder {
 public:
  Builder(const json& c, const ArgvHost& h, const ArgvPaths& p, FileCheck exists)
      : cfg_(c), host_(h), paths_(p), exists_(exists) {}

  // The order matters. The processor default depends on the accelerator, and the firmware check on
  // the machine type. usb() must come before the drives, which may ask for a controller.
  // shared_images() needs the images of both disks() and cdroms().
  ArgvPlan run() {
    plan_.program = host_.program;
    if (plan_.program.empty()) host_error("No working QEMU for " + cv::json_filled_text(cfg_, "arch").value_or("x86_64") + " is installed.");
    identity();
    check_behaviour();
    machine_and_accel();
    processors();
    memory();
    firmware();
    tpm();
    usb();
    disks();
    cdroms();
    shared_images();
    nics();
    display();
    boot();
    cloud_init();
    engine_sockets();
    extras();
    return std::move(plan_);
  }

 private:
  void arg(std::string a) { plan_.args.push_back(std::move(a)); }
  void arg(std::string a, std::string b) {
    arg(std::move(a));
    arg(std::move(b));
  }
  // The option pair just added comes from `setting`.
  void owned(std::string setting, std::string file_what = {}) {
    // Reads the last two arguments back, so it must directly follow a two-part arg(); after a
    // single one such as -nodefaults it would pair the wrong strings.
    const std::size_t n = plan_.args.size();
    plan_.owners.push_back({plan_.args[n - 2], plan_.args[n - 1], std::move(setting), std::move(file_what)});
  }
  void error(std::string e) { plan_.errors.push_back(std::move(e)); }
  void host_error(std::string e) {
    // The same text goes into both lists, and config_errors relies on that to tell what this
    // computer lacks from what the configuration gets wrong.
    plan_.host_errors.push_back(e);
    error(std::move(e));
  }
  // A name from the caps that this build doesn't offer: a warning, it may still work.
  void check_caps(const std::set<std::string> ArgvCaps::*names, const std::string& value, const std::string& what) {
    // When no capabilities are known for the build, the check is skipped and nothing is reported.
    if (host_.caps && !(host_.caps.get()->*names).count(value))
      warning(what + " " + value + " isn't in this QEMU.");
  }
  // Disks and discs relative to the machine folder become absolute, so QEMU
  // never reads a protocol prefix ("nbd:", "json:") in them.
  std::string absolute(const std::string& file) const {
    // `file` must not be empty, since front() is read; callers drop empty paths first. "nbd:x"
    // becomes "<machine folder>/nbd:x", a plain path.
    return file.front() == '/' ? file : folder_path(file);
  }
  void warning(std::string w) { plan_.warnings.push_back(std::move(w)); }
  // Texts from the configuration that reach QEMU: control characters would
  // break log lines and option parsing, so they stop the build.
  std::string checked(const std::string& s, const std::string& what) {
    // Returns the text unchanged even when it records an error, so the caller can carry on and
    // find further problems.
    if (has_control(s)) error(what + " holds a control character.");
    return s;
  }
  std::string run_path(const char* name) const { return paths_.run_dir + "/" + name; }
  std::string folder_path(const std::string& rel) const { return paths_.machine_dir + "/" + rel; }

  void identity() {
    std::string name = cv::json_text_or_empty(cfg_, "name");
    // all_of is true for an empty range, so a missing or empty name counts as blank too.
    bool blank = std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; });
    if (blank) error("Give the virtual machine a name.");
    arg("-name", "guest=" + qemu_opt_value(checked(name, "The name")));
    std::string uuid = cv::json_text_or_empty(cfg_, "uuid");
    static const std::regex uuid_re(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    if (!std::regex_match(uuid, uuid_re)) error("The machine's uuid " + uuid + " isn't a UUID.");
    arg("-uuid", uuid);
    // Leaves out QEMU's default devices and the user's own QEMU configuration files, so the
    // devices come from the arguments built here.
    arg("-nodefaults");
    arg("-no-user-config");
    arg("-msg", "timestamp=on");
  }

  void check_behaviour() {
    std::string s = cv::json_filled_text(cv::json_object_member(cfg_, "behaviour"), "on_stuck_pause").value_or("ask");
    // Only validated here; this setting adds no argument.
    if (s != "ask" && s != "relaunch" && s != "ignore")
      error("What to do when it pauses by itself must be ask, relaunch or ignore, not " + s + ".");
  }

  std::string firmware_kind() const {
    const json& fw = cv::json_object_member(cfg_, "firmware");
    return cv::json_filled_text(fw, "kind").value_or("bios");
  }

  void machine_and_accel() {
    std::string arch = cv::json_filled_text(cfg_, "arch").value_or("x86_64");
    // The default follows the architecture: "virt" for aarch64, "q35" for the others.
    std::string type = cv::json_filled_text(cfg_, "machine").value_or(arch == "aarch64" ? "virt" : "q35");
    machine_type_ = type;
    if (!plain_name(type))
      error("The machine type (machine) may hold only letters, digits, \".\", \"_\" and \"-\".");
    else
      check_caps(&ArgvCaps::machines, type, "The machine type");
    std::string m = qemu_opt_value(checked(type, "The machine type"));
    // Secure Boot firmware keeps its variables behind system management mode, so the machine must
    // offer it. It goes with the secure pflash property set in firmware().
    if (firmware_kind() == "uefi-secure") m += ",smm=on";
    arg("-machine", m);
    owned("The machine type");

    auto usable = [&](const std::string& a) {
      return std::find(host_.accels.begin(), host_.accels.end(), a) != host_.accels.end();
    };
    const json& acc = cv::json_object_member(cfg_, "accel");
    // In explicit mode the list is an order of preference, and the first usable entry is taken.
    // With the list kvm, tcg on a computer where only tcg works, accel becomes "tcg" and
    // accel_fell_back is true, because the choice isn't the list's first entry.
    if (cv::json_text_or_empty(acc, "mode") == "explicit") {
      std::vector<std::string> list = cv::json_text_items(acc, "list");
      if (list.empty()) {
        // Returning here or below leaves plan_.accel empty and adds no -accel. The build goes on,
        // and processors() then treats "auto" as "max".
        error("List at least one accelerator to try.");
        return;
      }
      for (const auto& a : list) {
        if (usable(a)) {
          plan_.accel = a;
          break;
        }
      }
      if (plan_.accel.empty()) {
        std::string joined;
        for (const auto& a : list) joined += (joined.empty() ? "" : ", ") + a;
        const bool wants_kvm = std::find(list.begin(), list.end(), "kvm") != list.end();
        error("None of the accelerators " + checked(joined, "The accelerator list") + " works here." +
              (wants_kvm && host_.kvm_limited
                   ? " KVM is here but can't run ordinary virtual machines: add tcg to the accelerators to run it in "
                     "software emulation."
                   : ""));
        return;
      }
      plan_.accel_fell_back = plan_.accel != list.front();
    } else {
      plan_.accel = usable("kvm") ? "kvm" : "tcg";
      // Using tcg counts as a fallback only where KVM is present but not usable; on a computer
      // without KVM it is simply the default.
      plan_.accel_fell_back = plan_.accel != "kvm" && host_.kvm_present;
    }
    plan_.fell_back_from_limited_kvm = plan_.accel_fell_back && host_.kvm_limited;
    arg("-accel", plan_.accel);
    owned("The accelerator");
  }

  void processors() {
    const json& cpu = cv::json_object_member(cfg_, "cpu");
    std::string model = cv::json_filled_text(cpu, "model").value_or("auto");
    if (model == "auto") {
      // "host" passes the real processor through and needs hardware virtualization; "max" is the
      // fullest model that works under emulation.
      model = plan_.accel == "kvm" ? "host" : "max";
    } else if (!plain_name(model)) {
      error("The processor model (cpu.model) may hold only letters, digits, \".\", \"_\" and \"-\".");
    } else {
      check_caps(&ArgvCaps::cpus, model, "The processor model");
    }
    std::string value = qemu_opt_value(checked(model, "The processor model"));
    // Flags are joined with commas, and this pattern admits none, so a flag can't smuggle in a
    // second one. "+avx2", "-hle" and "pmu=off" pass; "avx2" alone doesn't.
    static const std::regex flag_re("^([+-][A-Za-z0-9_.-]+|[A-Za-z0-9_.-]+=[A-Za-z0-9_.-]+)$");
    for (const auto& f : cv::json_text_items(cpu, "flags")) {
      if (!std::regex_match(f, flag_re)) {
        error("The processor flag " + checked(f, "A processor flag") +
              " isn't +name, -name or name=value.");
        continue;
      }
      value += "," + f;
    }
    arg("-cpu", value);
    owned("The processor model");

    auto count = [&](const char* key, std::int64_t max, const char* label) {
      // Absent and 0 both mean 1. A value out of range is reported and then replaced with 1, so
      // the arithmetic below stays sensible.
      std::int64_t n = config_integer(cpu, key, 1);
      if (n == 0) n = 1;
      if (n < 1 || n > max) {
        error(std::string(label) + " must be 1 to " + std::to_string(max) + ".");
        n = 1;
      }
      return n;
    };
    std::int64_t s = count("sockets", 64, "Sockets");
    std::int64_t c = count("cores", 256, "Cores");
    std::int64_t t = count("threads", 8, "Threads");
    // Can't overflow: the limits allow at most 64 * 256 * 8 = 131072. Two sockets, four cores and
    // two threads give 16 vCPUs.
    std::int64_t total = s * c * t;
    // More vCPUs than processors is only a warning; a count of 0 for the host means there is
    // nothing to compare with.
    if (host_.cpus > 0 && total > host_.cpus)
      warning("It has " + std::to_string(total) + " vCPUs but this computer has " +
              std::to_string(host_.cpus) + " processors.");
    arg("-smp", "cpus=" + std::to_string(total) + ",sockets=" + std::to_string(s) +
                    ",cores=" + std::to_string(c) + ",threads=" + std::to_string(t));
  }

  void memory() {
    std::int64_t mib = config_integer(cfg_, "memory_mib", 0);
    if (mib <= 0) {
      error("Give it some memory.");
      return;
    }
    // Beyond 2^53 the application's numbers lose precision; no computer has that much.
    if (mib > (std::int64_t{1} << 53)) {
      error("The memory (memory_mib) is more than any computer has.");
      return;
    }
    // Whole-number form of "more than 80 %". With 16384 MiB in the computer the right side is
    // 131072, so 13107 MiB (131070) passes and 13108 MiB (131080) warns. The 2^53 limit above
    // keeps mib * 10 within 64 bits.
    if (host_.memory_mib > 0 && mib * 10 > host_.memory_mib * 8)
      warning("It gets more than 80 % of this computer's memory.");
    arg("-m", std::to_string(mib));
    owned("The memory");
  }

  // Adds two flash drives: unit 0 holds the read-only code, unit 1 the machine's own writable
  // variables. For bios nothing is added. Any return before the -drive lines comes after an error
  // was recorded.
  void firmware() {
    std::string kind = firmware_kind();
    if (kind == "bios") return;
    if (kind != "uefi" && kind != "uefi-secure") {
      error("The firmware must be bios, uefi or uefi-secure, not " + checked(kind, "The firmware") + ".");
      return;
    }
    bool secure = kind == "uefi-secure";
    // machine_type_ was set by machine_and_accel(). The search is for a substring, so versioned
    // names such as pc-q35-8.2 pass as well.
    if (secure && machine_type_.find("q35") == std::string::npos)
      error("Secure Boot needs the q35 machine type.");
    const json& fw = cv::json_object_member(cfg_, "firmware");
    std::string code = cv::json_text_or_empty(fw, "code");
    std::string nvram_template;
    if (code.empty()) {
      auto chosen = pick_firmware(host_.firmware, secure);
      if (!chosen) {
        host_error("UEFI needs OVMF, which isn't installed (Debian package ovmf).");
        return;
      }
      code = chosen->code;
      nvram_template = chosen->nvram_template;
    } else if (code.front() != '/') {
      error("The firmware file (firmware.code) must be a full path.");
      // A firmware file chosen by hand still gets its matching NVRAM template if one of the
      // installed descriptors names the same code file. If none does, the template stays empty,
      // which is an error only when the NVRAM file has to be made.
      return;
    } else if (auto same = std::find_if(host_.firmware.begin(), host_.firmware.end(),
                                        [&](const FirmwareChoice& c) { return c.code == code; });
               same != host_.firmware.end()) {
      nvram_template = same->nvram_template;
    }
    if (!exists_(code)) missing("The firmware file", code);
    std::string vars = cv::json_text_or_empty(fw, "vars");
    if (vars.empty()) {
      // nvram_path and nvram_template tell the caller which file to make and from what; nothing is
      // created here.
      vars = folder_path("nvram.fd");
      plan_.nvram_path = vars;
      plan_.nvram_template = nvram_template;
      if (nvram_template.empty()) error("There's no NVRAM template for the firmware " + code + ".");
    } else if (vars.front() != '/') {
      if (vars.find("..") != std::string::npos) {
        error("The NVRAM file must stay inside the machine's folder.");
        return;
      }
      // A file of the machine's own, made from the template at the first start.
      vars = folder_path(vars);
      if (!exists_(vars)) {
        plan_.nvram_path = vars;
        plan_.nvram_template = nvram_template;
        if (nvram_template.empty()) error("There's no NVRAM template for the firmware " + code + ".");
      }
    } else if (!exists_(vars)) {
      // A file elsewhere is the user's own: it is used, never made.
      missing("The NVRAM file", vars);
    }
    arg("-drive", "if=pflash,unit=0,format=raw,readonly=on,file=" + qemu_opt_value(checked(code, "The firmware path")));
    owned("The firmware", "The firmware file");
    arg("-drive", "if=pflash,unit=1,format=raw,file=" + qemu_opt_value(checked(vars, "The NVRAM path")));
    owned("The NVRAM file", "The NVRAM file");
    if (secure) {
      // Lets only code in system management mode write to the flash, so the guest's system can't
      // alter the Secure Boot variables directly.
      arg("-global", "driver=cfi.pflash01,property=secure,value=on");
      owned("Secure Boot");
    }
  }

  void tpm() {
    if (!cv::json_true(cv::json_object_member(cfg_, "tpm"), "enabled")) return;
    if (!host_.swtpm) host_error("A TPM needs swtpm, which isn't installed (Debian package swtpm).");
    // The three options form a chain by id: the device uses tpm0, which talks through chrtpm to
    // the swtpm socket in the run folder. Renaming one id means renaming it in the option that
    // refers to it.
    arg("-chardev", "socket,id=chrtpm,path=" + qemu_opt_value(run_path("swtpm.sock")));
    owned("The TPM");
    arg("-tpmdev", "emulator,id=tpm0,chardev=chrtpm");
    owned("The TPM");
    arg("-device", "tpm-crb,tpmdev=tpm0");
    owned("The TPM");
  }

  // A USB device needs a controller; the first one asked for without one adds it.
  void need_usb_controller() {
    // Shared by the tablet, the keyboard and drives on the USB bus; the flag makes sure that the
    // controller and its warning are added once.
    if (usb_controller_) return;
    usb_controller_ = true;
    warning("USB devices need a controller, so qemu-xhci was added.");
    arg("-device", "qemu-xhci,id=usb0");
    owned("The USB controller");
  }

  void usb() {
    const json& u = cv::json_object_member(cfg_, "usb");
    std::string controller = cv::json_text_or_empty(u, "controller");
    // A refused name leaves usb_controller_ unset, so a tablet or keyboard below still adds the
    // default controller. The build has its error by then anyway.
    if (!controller.empty() && !plain_name(controller)) {
      error("The USB controller (usb.controller) may hold only letters, digits, \".\", \"_\" and \"-\".");
    } else if (!controller.empty()) {
      check_caps(&ArgvCaps::devices, controller, "The USB controller");
      // Set before any USB device is handled: otherwise need_usb_controller() would add a second
      // device with the id usb0.
      usb_controller_ = true;
      arg("-device", qemu_opt_value(checked(controller, "The USB controller")) + ",id=usb0");
      owned("The USB controller");
    }
    if (cv::json_true(u, "tablet")) {
      need_usb_controller();
      arg("-device", "usb-tablet");
      owned("The USB tablet");
    }
    if (cv::json_true(u, "keyboard")) {
      need_usb_controller();
      arg("-device", "usb-kbd");
      owned("The USB keyboard");
    }
  }

  void missing(const std::string& what, const std::string& path) {
    // Recorded twice on purpose: as a path in `missing`, and as a host error, which config_errors
    // doesn't count against the configuration.
    plan_.missing.push_back({what, path});
    host_error(what + " " + path + " is missing.");
  }

  // Disks and CD-ROMs draw from the same counter, so their ports never collide. The AHCI
  // controller is added at the first call, which puts it on the command line ahead of the drive
  // that names its bus.
  std::string sata_port() {
    if (!ahci_) {
      ahci_ = true;
      arg("-device", "ahci,id=ahci0");
    }
    // Ports run from ahci0.0 to ahci0.5. The seventh drive finds the counter at 6 and reports the
    // error; testing for equality keeps an eighth from repeating it.
    if (sata_ports_ == 6) error("SATA has 6 ports; move a drive to another bus.");
    return "ahci0." + std::to_string(sata_ports_++);
  }

  // One controller serves all SCSI drives; no port is given, so QEMU places them on the bus
  // itself.
  std::string scsi_bus() {
    if (!scsi_) {
      scsi_ = true;
      arg("-device", "virtio-scsi-pci,id=scsi0");
    }
    return "scsi0.0";
  }

  // Appends to the device string only when the member is a whole number; without one the drive
  // simply has no place in the boot order.
  void boot_index(const json& drive, const std::string& label, std::string& device) {
    const json* b = cv::json_member(drive, "boot_index");
    if (!b || !b->is_number_integer()) return;
    const std::int64_t n = cv::json_integer(*b);
    if (n < 0 || n > 99) {
      error(label + "'s boot position must be 0 to 99.");
      return;
    }
    // One set serves disks and CD-ROMs alike, so a disk and a disc that both ask for position 0
    // are reported.
    if (!boot_indexes_.insert(n).second)
      error("Two drives have boot position " + std::to_string(n) + ".");
    device += ",bootindex=" + std::to_string(n);
  }

  std::string drive_id(const json& drive, const std::string& fallback) {
    std::string id = cv::json_text_or_empty(drive, "id");
    // Falls back when the id is malformed or already taken by an earlier drive. Two disks both
    // named "system" end up as "system" and "disk1".
    if (!qemu_id_ok(id) || !drive_ids_.insert(id).second) id = fallback;
    drive_ids_.insert(id);
    return id;
  }

  void disks() {
    const json& list = cv::json_array_member(cfg_, "disks");
    static const std::set<std::string> formats{"qcow2", "raw", "vmdk", "vhdx", "vdi"};
    static const std::set<std::string> caches{"none", "writeback", "writethrough", "directsync", "unsafe"};
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& d = list[i];
      std::string label = ordinal_drive("Disk", i);
      std::string file = cv::json_text_or_empty(d, "file");
      // Left out before an id or a port is taken. The other drives keep their numbers, because
      // label and fallback id come from the place in the list.
      if (file.empty()) {
        warning(label + " has no file, so it was left out.");
        continue;
      }
      // Checked as the user wrote it, before the machine folder is put in front; the result isn't
      // needed because the text comes back unchanged.
      checked(file, label + "'s path");
      file = absolute(file);
      if (!exists_(file)) missing(label + "'s file", file);
      std::string did = drive_id(d, "disk" + std::to_string(i));
      std::string drive = "if=none,id=drv-" + did + ",file=" + qemu_opt_value(file);
      // A format set by the user wins over the one found by probing.
      std::string format = cv::json_filled_text(d, "format").value_or(cv::json_text_or_empty(d, "detected_format"));
      if (format.empty()) {
        warning(label + "'s format isn't known yet, so QEMU guesses it.");
      } else if (!formats.count(format)) {
        error(label + "'s format must be qcow2, raw, vmdk, vhdx or vdi, not " + checked(format, "A format") + ".");
      } else {
        drive += ",format=" + format;
      }
      std::string cache = cv::json_text_or_empty(d, "cache");
      if (!cache.empty()) {
        if (!caches.count(cache))
          error(label + "'s cache mode " + checked(cache, "A cache mode") + " isn't one QEMU knows.");
        else
          drive += ",cache=" + cache;
        if (cache == "unsafe") warning(label + " uses the unsafe cache: a crash can lose data.");
      }
      if (cv::json_true(d, "discard")) drive += ",discard=unmap";
      const bool readonly = cv::json_true(d, "readonly");
      if (readonly) drive += ",readonly=on";

      std::string bus = cv::json_filled_text(d, "bus").value_or("virtio");
      // QEMU's IDE disks must be writable ("Block node is read-only").
      if (readonly && bus == "sata")
        error(label + " can't be read-only while it's connected as SATA / IDE, which QEMU refuses; connect it "
                      "as VirtIO or SCSI, or turn off Read-only.");
      // Noted under the absolute path, so a relative and a full spelling of the same file meet in
      // one entry.
      note_image(file, label, !readonly);
      std::string device;
      if (bus == "virtio") device = "virtio-blk-pci";
      else if (bus == "sata") device = "ide-hd,bus=" + sata_port();
      else if (bus == "nvme") device = "nvme,serial=" + did;
      else if (bus == "scsi") device = "scsi-hd,bus=" + scsi_bus();
      else if (bus == "usb") { need_usb_controller(); device = "usb-storage"; }
      else {
        error(label + "'s bus must be virtio, sata, nvme, scsi or usb, not " + checked(bus, "A bus") + ".");
        continue;
      }
      // The device finds its backend through the "drv-" name given in -drive; the bare id belongs
      // to the device itself.
      device += ",drive=drv-" + did + ",id=" + did;
      boot_index(d, label, device);
      arg("-drive", drive);
      owned(label, label + "'s file");
      arg("-device", device);
      owned(label);
    }
  }

  void cdroms() {
    const json& list = cv::json_array_member(cfg_, "cdroms");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& c = list[i];
      std::string label = ordinal_drive("CD-ROM", i);
      std::string cid = drive_id(c, "cd" + std::to_string(i));
      // Without a file the drive is still added, with an empty tray.
      std::string drive = "if=none,id=drv-" + cid + ",media=cdrom,readonly=on";
      std::string file = cv::json_text_or_empty(c, "file");
      if (!file.empty()) {
        checked(file, label + "'s disc path");
        file = absolute(file);
        if (!exists_(file)) missing(label + "'s disc", file);
        // Discs are declared raw, so QEMU doesn't guess a format from their contents.
        drive += ",file=" + qemu_opt_value(file) + ",format=raw";
        // A disc is never written to, so several CD-ROM drives may share one ISO; it clashes only
        // when a writable disk opens the same file.
        note_image(file, label, false);
      }
      std::string bus = cv::json_filled_text(c, "bus").value_or("sata");
      std::string device;
      if (bus == "sata") device = "ide-cd,bus=" + sata_port();
      else if (bus == "scsi") device = "scsi-cd,bus=" + scsi_bus();
      else if (bus == "usb") { need_usb_controller(); device = "usb-storage"; }
      else {
        error(label + "'s bus must be sata, scsi or usb, not " + checked(bus, "A bus") + ".");
        continue;
      }
      device += ",drive=drv-" + cid + ",id=" + cid;
      boot_index(c, label, device);
      arg("-drive", drive);
      owned(label, label + "'s disc");
      arg("-device", device);
      owned(label);
    }
  }

  // Each image file by the drives that open it, and whether one of them writes.
  void note_image(const std::string& file, const std::string& label, bool writes) {
    auto& users = images_[file];
    users.labels.push_back(label);
    users.written = users.written || writes;
  }

  // QEMU locks an image that a drive writes to: no other drive may open it
  // ("Failed to get write lock").
  void shared_images() {
    for (const auto& [file, users] : images_) {
      // Names the first two users only, even when more drives share the file. Two read-only users
      // are fine.
      if (users.labels.size() < 2 || !users.written) continue;
      error(users.labels[0] + " and " + users.labels[1] + " use the same file " + checked(file, "A path") +
            "; QEMU opens an image that is written to for one drive only.");
    }
  }

  void nics() {
    const json& list = cv::json_array_member(cfg_, "nics");
    static const std::regex mac_re("^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$");
    std::set<std::string> macs;
    if (list.size() > kMaxNics) error("A machine has at most " + std::to_string(kMaxNics) + " network cards.");
    // Cards beyond the limit are dropped after the error, as there is no subnet left for them.
    for (std::size_t i = 0; i < list.size() && i < kMaxNics; ++i) {
      const json& n = list[i];
      std::string label = ordinal_drive("Network card", i);
      const std::string id = "net" + std::to_string(i);
      // Each card is a network of its own: on one subnet, the guest would take the
      // same address on every card and answer a forward through the wrong one.
      std::string netdev = "user,id=" + id + ",net=" + usernet_subnet(i);
      // Each valid forward appends its own hostfwd part to netdev; a rejected one leaves the
      // string as it was.
      for (const auto& f : cv::json_array_member(n, "forwards")) forward(f, label, id, netdev);
      std::string mac = cv::json_text_or_empty(n, "mac");
      // Derived from the machine's id and the card's index, so an address that isn't stored is
      // still the same at each start.
      if (mac.empty()) mac = derived_mac(paths_.vm_id, i);
      std::string lower = mac;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (!std::regex_match(mac, mac_re)) {
        error(label + "'s MAC address " + checked(mac, "A MAC address") + " isn't six pairs of hex digits.");
      } else {
        // The lowest bit of the first byte marks a multicast address: 0x01 has it, 0x52 hasn't.
        // The pattern has passed by now, so stoi is sure to get two hex digits.
        if (std::stoi(lower.substr(0, 2), nullptr, 16) & 1)
          error(label + "'s MAC address " + mac + " is a multicast address.");
        // Compared in lower case, so "52:54:00:AA:BB:CC" and its lower-case spelling count as the
        // same address.
        if (!macs.insert(lower).second) error("Two network cards have the MAC address " + mac + ".");
      }
      std::string model = cv::json_filled_text(n, "model").value_or("virtio-net-pci");
      if (!plain_name(model))
        error(label + "'s model (nics[" + std::to_string(i) +
              "].model) may hold only letters, digits, \".\", \"_\" and \"-\".");
      else
        check_caps(&ArgvCaps::devices, model, label + "'s model");
      arg("-netdev", netdev);
      owned(label);
      arg("-device", qemu_opt_value(checked(model, label + "'s model")) + ",netdev=net" + std::to_string(i) +
                         ",mac=" + lower);
      owned(label);
    }
    forward_clashes();
  }

  // Two forwards on one host port: the second can't listen ("Could not set up
  // host forwarding rule"). An address of all zeros takes the port on every
  // address of its family.
  void forward_clashes() {
    for (std::size_t a = 0; a < bound_.size(); ++a) {
      for (std::size_t b = a + 1; b < bound_.size(); ++b) {
        const BoundPort& x = bound_[a];
        const BoundPort& y = bound_[b];
        if (x.proto != y.proto || x.port != y.port || x.v6 != y.v6) continue;
        if (x.addr != y.addr && !x.any && !y.any) continue;
        const std::string port = (x.proto == "udp" ? "UDP port " : "port ") + std::to_string(x.port);
        // Both spellings are shown when the texts differ, so the user can find each forward.
        const std::string where = x.text == y.text ? " on " + x.text : " (on " + x.text + " and " + y.text + ")";
        if (x.card == y.card)
          error(x.card + " forwards " + port + where + " twice; give one of them another port.");
        else
          error(x.card + " and " + y.card + " both forward " + port + where + "; give one of them another port.");
        return;  // one clash at a time is enough to act on
      }
    }
  }

  void forward(const json& f, const std::string& nic, const std::string& netdev_id, std::string& netdev) {
    PlannedForward pf;
    pf.netdev = netdev_id;
    pf.label = cv::json_text_or_empty(f, "label");
    pf.proto = cv::json_filled_text(f, "proto").value_or("tcp");
    pf.host_addr = cv::json_filled_text(f, "host_addr").value_or("127.0.0.1");
    pf.host_port = config_integer(f, "host_port", 0);
    pf.guest_port = config_integer(f, "guest_port", 1);
    checked(pf.label, "A forward's label");
    if (pf.proto != "tcp" && pf.proto != "udp") {
      error(nic + ": a forward's protocol must be tcp or udp, not " + checked(pf.proto, "A protocol") + ".");
      return;
    }
    bool loopback = false;
    if (!ip_literal(pf.host_addr, &loopback)) {
      error(nic + ": the forward address " + checked(pf.host_addr, "A forward address") +
            " isn't an IP address.");
      return;
    }
    // Listening beyond loopback is allowed, but the user is told about it.
    if (!loopback)
      warning("The forward to guest port " + std::to_string(pf.guest_port) + " listens on " + pf.host_addr +
              ", which other devices can reach.");
    if (pf.guest_port < 1 || pf.guest_port > 65535) {
      error(nic + ": a forward's guest port must be 1 to 65535.");
      return;
    }
    if (pf.host_port < 0 || pf.host_port > 65535) {
      error(nic + ": a forward's host port must be 0 to 65535.");
      return;
    }
    bool v6 = pf.host_addr.find(':') != std::string::npos;
    // Host port 0 names no fixed port, so there is nothing to clash with.
    if (pf.host_port != 0) note_bound(pf, nic, v6);
    // An IPv6 address holds colons itself; the brackets keep them apart from those that separate
    // the fields.
    std::string addr = v6 ? "[" + pf.host_addr + "]" : pf.host_addr;
    netdev += ",hostfwd=" + pf.proto + ":" + addr + ":" + std::to_string(pf.host_port) + "-:" +
              std::to_string(pf.guest_port);
    plan_.forwards.push_back(std::move(pf));
  }

  void note_bound(const PlannedForward& pf, const std::string& nic, bool v6) {
    BoundPort b{nic, pf.proto, pf.host_addr, {}, pf.host_port, v6, false};
    unsigned char raw[sizeof(in6_addr)] = {};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, pf.host_addr.c_str(), raw) == 1) {
      const std::size_t n = v6 ? sizeof(in6_addr) : sizeof(in_addr);
      // Comparing bytes instead of text makes "::1" and "0:0:0:0:0:0:0:1" equal. IPv4 fills 4
      // bytes, IPv6 16.
      b.addr.assign(reinterpret_cast<const char*>(raw), n);
      b.any = std::all_of(raw, raw + n, [](unsigned char c) { return c == 0; });
    }
    bound_.push_back(std::move(b));
  }

  void display() {
    const json& d = cv::json_object_member(cfg_, "display");
    std::string device = cv::json_filled_text(d, "device").value_or("std");
    // Further device names that may be used; "std", "cirrus" and "none" are handled separately. A
    // name outside these is an error, while a listed one that this build lacks is only a warning.
    static const std::set<std::string> others{"virtio-vga", "virtio-gpu-pci", "vmware-svga", "qxl-vga",
                                              "ramfb",      "bochs-display",  "virtio-gpu", "qxl"};
    if (device == "std") {
      arg("-device", "VGA");
      owned("The graphics card");
    } else if (device == "cirrus") {
      arg("-device", "cirrus-vga");
      owned("The graphics card");
    } else if (device == "none") {
    } else if (others.count(device)) {
      check_caps(&ArgvCaps::devices, device, "The graphics card");
      arg("-device", device);
      owned("The graphics card");
    } else {
      error("The display " + checked(device, "The display") + " isn't one Corrivan knows.");
    }
    if (cv::json_true(d, "vnc")) {
      // VNC listens on a socket file in the run folder, so no network port is opened.
      arg("-vnc", "unix:" + qemu_opt_value(run_path("vnc.sock")));
      owned("The console");
    }
    std::string window = cv::json_text_or_empty(d, "native_window");
    if (!window.empty() && !plain_name(window)) {
      error("The window display (display.native_window) may hold only letters, digits, \".\", \"_\" and \"-\".");
      // Cleared after the error so that the name doesn't reach -display, which falls back to
      // "none".
      window.clear();
    } else if (!window.empty()) {
      check_caps(&ArgvCaps::displays, window, "The window display");
    }
    // Given in each case, because without -display QEMU may open a window of its own choosing.
    arg("-display", window.empty() ? "none" : qemu_opt_value(checked(window, "The window display")));
    owned("The window of its own");
  }

  void boot() {
    const json& b = cv::json_object_member(cfg_, "boot");
    if (cv::json_true(b, "menu")) arg("-boot", "menu=on");
    if (cv::json_true(b, "no_reboot")) arg("-no-reboot");
    // The clock is always set explicitly; UTC holds unless the configuration asks for local time.
    arg("-rtc", cv::json_true(cfg_, "rtc_localtime") ? "base=localtime" : "base=utc");
  }

  // The seed ISO is made from cloud-init/ at each start (vvfat is missing from some builds).
  void cloud_init() {
    if (const json* seed = cv::json_member(cfg_, "cloud_init"); !seed || !seed->is_object()) return;
    if (!exists_(folder_path("cloud-init"))) {
      warning("The cloud-init folder is missing, so the guest gets no seed.");
      return;
    }
    // Built in layers by node name: "seed-file" opens the ISO, "seed" reads it as raw, and the
    // virtio disk uses "seed". All of it is read-only.
    arg("-blockdev", "driver=file,node-name=seed-file,filename=" +
                         qemu_opt_value(folder_path("cloud-init/seed.iso")) + ",read-only=on");
    arg("-blockdev", "driver=raw,node-name=seed,file=seed-file,read-only=on");
    arg("-device", "virtio-blk-pci,drive=seed");
  }

  void engine_sockets() {
    // QEMU is the listening side, and wait=off lets it start without a client being connected.
    arg("-chardev", "socket,id=qmp,path=" + qemu_opt_value(run_path("qmp.sock")) + ",server=on,wait=off");
    arg("-mon", "chardev=qmp,mode=control");
    // Serial output goes only to the log file, and logappend keeps what earlier starts wrote.
    arg("-chardev", "null,id=ser0,logfile=" + qemu_opt_value(folder_path("logs/serial.log")) + ",logappend=on");
    arg("-serial", "chardev:ser0");
    arg("-pidfile", run_path("qemu.pid"));
  }

  void extras() {
    std::size_t n = 0;
    for (const auto& s : cv::json_text_items(cfg_, "smbios")) {
      // These are whole option strings whose commas are meant as separators, so they aren't
      // escaped as single values are; only control characters are refused.
      arg("-smbios", checked(s, "An SMBIOS value"));
      owned("SMBIOS line " + std::to_string(++n));
    }
    n = 0;
    for (const auto& s : cv::json_text_items(cfg_, "extra_devices")) {
      arg("-device", checked(s, "An extra device"));
      owned("Extra device " + std::to_string(++n));
    }
    // Last on the command line and without an owner: each entry is one argument, so an option and
    // its value take two entries.
    for (const auto& s : cv::json_text_items(cfg_, "extra_args")) arg(checked(s, "An extra argument"));
  }

  const json& cfg_;
  const ArgvHost& host_;
  const ArgvPaths& paths_;
  // The only way the build asks about files, so it can run against any answers the caller
  // provides.
  FileCheck exists_;
  ArgvPlan plan_;
  // Left by machine_and_accel() for the Secure Boot check in firmware().
  std::string machine_type_;
  bool usb_controller_ = false;
  bool ahci_ = false;
  bool scsi_ = false;
  int sata_ports_ = 0;
  std::set<std::int64_t> boot_indexes_;
  // Ids in use by disks and CD-ROMs together, so a device id or "drv-" name isn't given twice.
  std::set<std::string> drive_ids_;
  struct ImageUsers {
    std::vector<std::string> labels;
    bool written = false;
  };
  std::map<std::string, ImageUsers> images_;
  struct BoundPort {
    std::string card, proto, text;
    std::string addr;  // the address's bytes; empty when it isn't one
    std::int64_t port = 0;
    bool v6 = false, any = false;
  };
  // Filled by forward() over all cards, then read once by forward_clashes().
  std::vector<BoundPort> bound_;
};

}  // namespace

ArgvPlan build_argv(const json& config, const ArgvHost& host, const ArgvPaths& paths, FileCheck file_exists) {
  return Builder(config, host, paths, file_exists).run();
}

bool loopback_address(const std::string& addr) {
  bool loopback = false;
  return ip_literal(addr, &loopback) && loopback;
}

// Takes each host error out of the errors once. The multiset keeps count: if a text is in `errors`
// twice and in `host_errors` once, one copy remains. The order of the rest is kept.
std::vector<std::string> config_errors(const ArgvPlan& plan) {
  std::vector<std::string> out;
  std::multiset<std::string> host(plan.host_errors.begin(), plan.host_errors.end());
  for (const auto& e : plan.errors) {
    auto it = host.find(e);
    if (it != host.end()) host.erase(it);
    else out.push_back(e);
  }
  return out;
}

// The fallback serves absent members and those that aren't numbers, such as the text "4".
std::int64_t config_integer(const json& obj, const char* key, std::int64_t fallback) {
  const json* v = cv::json_member(obj, key);
  return v && v->is_number() ? cv::json_integer(*v) : fallback;
}

std::int64_t config_vcpus(const json& config) {
  const json& cpu = cv::json_object_member(config, "cpu");
  std::int64_t total = 1;
  for (const char* key : {"sockets", "cores", "threads"}) {
    // Counts below 1 are raised to 1 and no upper limit is applied, unlike in
    // Builder::processors(), so this gives a number even for a configuration that wouldn't pass.
    std::int64_t n = std::max<std::int64_t>(config_integer(cpu, key, 1), 1);
    // Stops at INT64_MAX instead of overflowing, by testing against the quotient before it
    // multiplies.
    total = total > INT64_MAX / n ? INT64_MAX : total * n;
  }
  return total;
}

std::int64_t config_memory_mib(const json& config) {
  return std::max<std::int64_t>(config_integer(config, "memory_mib", 0), 0);
}

std::string derived_mac(const std::string& vm_id, std::size_t nic_index) {
  std::string seed = vm_id + "/" + std::to_string(nic_index);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  char buf[32];
  // The fixed first byte 0x52 has its lowest bit clear, so the result is never multicast. Only
  // three bytes of the digest are used, so different machines can in rare cases share an address.
  std::snprintf(buf, sizeof buf, "52:54:00:%02x:%02x:%02x", digest[0], digest[1], digest[2]);
  return buf;
}

// For a POSIX shell: plain words stay bare, anything else goes in single quotes. "it's" becomes
// 'it'\''s', and an empty argument becomes '' because the pattern needs at least one character.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  static const std::regex bare("^[A-Za-z0-9_@%+=:,./-]+$");
  auto quote = [&](const std::string& a) {
    if (std::regex_match(a, bare)) return a;
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string line = quote(program);
  for (const auto& a : args) line += " " + quote(a);
  return line;
}

}  // namespace cvd
