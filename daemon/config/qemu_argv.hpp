#pragma once
// Turns a machine's stored configuration into QEMU's command line. Pure: no
// files are opened and no process is started, so previews and starts agree.

#include "config/firmware_descriptors.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cvd {

// Names a QEMU build offers (from its capabilities), for the "not in this
// QEMU" warnings. Devices hold every category.
struct ArgvCaps {
  std::set<std::string> machines, cpus, devices, displays;
};

// What the builder needs to know about the build and the computer.
struct ArgvHost {
  std::string program;             // resolved qemu-system-<arch> path
  std::vector<std::string> accels; // usable accelerators of that build ("kvm", "tcg")
  bool kvm_present = false;        // /dev/kvm exists (decides whether auto fell back)
  std::int64_t memory_mib = 0;     // host memory; 0 = unknown
  std::int64_t cpus = 0;           // online host processors; 0 = unknown
  std::vector<FirmwareChoice> firmware;  // UEFI builds the descriptors offer
  bool swtpm = true;                     // swtpm is installed
  std::shared_ptr<const ArgvCaps> caps{};  // null: not known, no caps warnings
  bool kvm_limited = false;  // /dev/kvm works but can't run ordinary machines here
};

// Where the machine's files and QEMU's sockets live.
struct ArgvPaths {
  std::string vm_id;
  std::string machine_dir;  // data_dir/vms/<id>
  std::string run_dir;      // run/vms/<h>
};

// One configured port forward as QEMU gets it.
struct PlannedForward {
  std::string label;
  std::string proto;  // tcp / udp
  std::string host_addr;
  std::int64_t host_port = 0;  // 0: QEMU picks a free port
  std::int64_t guest_port = 0;
  std::string netdev;  // the card's user-mode network ("net0"); the guest end is on it
};

// A file the configuration names that is not there.
struct MissingFile {
  std::string what;  // "Disk 1's file", "CD-ROM 2's disc", "The firmware file"
  std::string path;
};

// The setting an option of the command line comes from, so that what QEMU says
// about the option can name the setting instead.
struct OptionOwner {
  std::string option;     // "-drive"
  std::string value;      // its argument, as passed
  std::string setting;    // "Disk 2", "Network card 1", "The firmware"
  std::string file_what;  // "Disk 2's file": what its file is called when missing; "" without one
};

struct ArgvPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // Errors that come from this computer rather than from the configuration (no
  // QEMU, OVMF or swtpm, a missing file); also listed in errors. A save keeps
  // them as warnings: the configuration itself is fine.
  std::vector<std::string> host_errors;
  std::vector<MissingFile> missing;  // also listed in errors and host_errors
  std::string accel;                 // the accelerator the argv uses
  bool accel_fell_back = false;
  bool fell_back_from_limited_kvm = false;  // KVM is here but can't run ordinary machines
  std::vector<PlannedForward> forwards;
  std::vector<OptionOwner> owners;
  // UEFI with its own NVRAM copy: made from this template at the first start.
  std::string nvram_path;
  std::string nvram_template;
};

// `file_exists` lets the caller decide what "missing" means (tests pass a stub).
using FileCheck = std::function<bool(const std::string& path)>;

ArgvPlan build_argv(const nlohmann::json& config, const ArgvHost& host, const ArgvPaths& paths,
                    FileCheck file_exists);

// Only the errors that are about the configuration itself.
std::vector<std::string> config_errors(const ArgvPlan& plan);

// An IPv4 or IPv6 literal of this computer's loopback (127.0.0.0/8, ::1).
bool loopback_address(const std::string& addr);

// sockets x cores x threads as the summary shows it: each count 1 when absent or
// below 1, the product saturating instead of wrapping.
std::int64_t config_vcpus(const nlohmann::json& config);
// memory_mib as the summary shows it: never below 0.
std::int64_t config_memory_mib(const nlohmann::json& config);

// A number member read as the application reads it: integers as they are, an
// unsigned one above the signed range as INT64_MAX, fractions truncated toward
// zero (saturating, NaN as 0); absent or of another type: `fallback`.
std::int64_t config_integer(const nlohmann::json& obj, const char* key, std::int64_t fallback);

// The 6-byte MAC a NIC gets when its configuration leaves "mac" empty.
std::string derived_mac(const std::string& vm_id, std::size_t nic_index);

// The program and its arguments as a shell line that runs nothing but QEMU.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace cvd
