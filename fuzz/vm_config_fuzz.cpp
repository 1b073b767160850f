// Feeds bodies of PUT api/vms/{id}/config to the check the engine runs before
// it stores one (engine-owned members, drive ids, paths, disk formats, the
// argv builder), against a fixed stored machine. Beyond not crashing, it checks:
//  - the engine-owned members keep their stored values;
//  - every drive ends with an id, and no two -drive options share one;
//  - a configuration that passes gives QEMU no argument with a control character.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_update.hpp"
#include "config/qemu_options.hpp"
#include "create/option_translator.hpp"
#include "config/qemu_argv.hpp"

namespace {

using nlohmann::json;

const std::string kFolder = "/data/vms/box";

const json& stored_machine() {
  static const json stored = json::parse(R"({
    "name": "Box", "uuid": "11111111-1111-4111-8111-111111111111", "arch": "x86_64",
    "created": "2024-01-01T00:00:00Z", "template": "linux", "memory_mib": 512, "machine": "q35",
    "accel": {"mode": "auto"}, "cpu": {"sockets": 1, "cores": 2, "threads": 1, "model": "auto"},
    "firmware": {"kind": "uefi"},
    "disks": [{"id": "disk-0000000a", "file": "/data/vms/box/disk0.qcow2", "format": "qcow2", "bus": "virtio"},
              {"id": "disk-0000000b", "file": "/data/vms/box/disk1.img", "format": null, "detected_format": "raw",
               "bus": "sata"}],
    "cdroms": [{"id": "cd-0000000c", "file": "/isos/debian.iso", "bus": "sata"}],
    "nics": [{"model": "virtio-net-pci", "mac": "", "forwards": [{"proto": "tcp", "host_port": 2222, "guest_port": 22}]}],
    "display": {"device": "virtio-vga", "vnc": true}, "cloud_init": {"user": "u", "hostname": "box"}
  })");
  return stored;
}

void require(bool promise) {
  if (!promise) __builtin_trap();
}

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json incoming = json::parse(data, data + size, nullptr, false);
  if (!incoming.is_object()) return 0;  // the route refuses anything else with 400
  const json& stored = stored_machine();
  cvd::ArgvHost host;
  host.program = "/usr/bin/qemu-system-x86_64";
  host.accels = {"kvm", "tcg"};
  host.memory_mib = 8192;
  host.cpus = 8;
  host.firmware = {{"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", false, false, "UEFI"},
                   {"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd", true, true, "SB"}};
  cvd::ArgvPlan plan;
  auto probe = [](const std::string& path, std::string*) -> std::optional<std::string> {
    if (path.size() > 6 && path.compare(path.size() - 6, 6, ".qcow2") == 0) return std::string("qcow2");
    return std::nullopt;
  };
  cvd::ConfigCheck check = cvd::check_config_update(incoming, stored, kFolder, probe, [&](const json& c) {
    plan = cvd::build_argv(c, host, {"box", kFolder, "/run/vms/0123456789ab"}, [](const std::string& p) {
      return p.rfind("/data/", 0) == 0 || p.rfind("/usr/share/OVMF/", 0) == 0;
    });
    return plan;
  });

  for (const char* key : {"uuid", "arch", "created", "template", "cloud_init"})
    require(incoming.value(key, json()) == stored[key]);
  for (const char* list : {"disks", "cdroms"}) {
    if (!incoming.contains(list) || !incoming[list].is_array()) continue;
    for (const auto& d : incoming[list])
      if (d.is_object()) require(d.contains("id") && d["id"].is_string() && !d["id"].get<std::string>().empty());
  }
  if (!check.errors.empty()) return 0;
  std::set<std::string> drive_ids;
  for (std::size_t i = 0; i < plan.args.size(); ++i) {
    require(!has_control(plan.args[i]));
    if (plan.args[i] == "-drive" && i + 1 < plan.args.size())
      if (auto id = cvd::qemu_option(plan.args[i + 1], "id")) require(drive_ids.insert(*id).second);
  }
  return 0;
}
