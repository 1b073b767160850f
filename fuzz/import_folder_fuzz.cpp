// Feeds a found folder's config.json and an exported folder's
// corrivan-export.json to the import as it reads them. The first byte picks
// the file (bit 0: the export's manifest; bit 1: the folder has an nvram.fd);
// the rest is its text. Beyond not crashing, it checks what keeps a folder from
// elsewhere out of this computer:
//  - a confined export names no file outside the new machine's folder but this
//    computer's own firmware, has no extra arguments or devices, no autostart;
//  - each disk it keeps is one of the manifest's, each once;
//  - after binding, no forward is reachable from other computers;
//  - the argv builder takes the result without crashing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "create/import_review.hpp"
#include "config/qemu_argv.hpp"

namespace {

using nlohmann::json;

const std::string kFolder = "/home/u/VMs/found";
const std::string kMachine = "/data/vms/copy";
const std::vector<std::string> kHostFirmware = {"/usr/share/OVMF/OVMF_CODE_4M.fd"};

void require(bool promise) {
  if (!promise) __builtin_trap();
}

void build(const json& config) {
  cvd::ArgvHost host;
  host.program = "/usr/bin/qemu-system-x86_64";
  host.accels = {"tcg"};
  host.firmware = {{kHostFirmware[0], "/usr/share/OVMF/OVMF_VARS_4M.fd", false, false, "UEFI"}};
  cvd::build_argv(config, host, {"copy", kMachine, "/run/vms/0123456789ab"}, [](const std::string&) { return true; });
}

void bound_and_quiet(json config) {
  cvd::bind_forwards_to_loopback(config);
  cvd::autostart_off(config);
  require(cvd::import_extras(config, kFolder, kHostFirmware).open_forwards.empty());
  if (config.contains("behaviour") && config["behaviour"].is_object())
    require(config["behaviour"]["autostart"] == json(false));
  build(config);
}

void found_config(const std::string& text, bool has_nvram) {
  auto config = cvd::read_found_config(text, kFolder, [has_nvram] { return has_nvram; });
  if (!config) return;
  require(config->is_object() && (*config)["name"].is_string() && (*config)["disks"].is_array());
  json card = json::object();
  cvd::add_extras_members(card, cvd::import_extras(*config, kFolder, kHostFirmware), true);
  for (const auto& [key, list] : card.items()) require(list.is_array() && !list.empty());
  bound_and_quiet(*config);
}

void export_manifest(const std::string& text) {
  auto manifest = cvd::read_export_manifest(text);
  if (!manifest.ok()) return;
  std::vector<std::string> copied;
  for (const auto& d : manifest.value().disks) {
    require(!d.file.empty() && d.file.find('/') == std::string::npos && d.file != "..");
    copied.push_back(d.file);
  }
  cvd::ConfinedExport confined = cvd::confine_export(manifest.value().config, copied, kHostFirmware);
  json& config = confined.config;
  require(config.is_object());
  require(!config.contains("extra_args") && !config.contains("extra_devices"));
  // As the import points the kept disks at their copies in the new folder.
  std::set<std::string> kept;
  if (config.contains("disks") && config["disks"].is_array())
    for (auto& disk : config["disks"]) {
      if (!disk.is_object() || !disk.contains("file") || !disk["file"].is_string()) continue;
      const std::string file = disk["file"].get<std::string>();
      if (file.empty()) continue;
      require(std::find(copied.begin(), copied.end(), file) != copied.end());
      require(kept.insert(file).second);
      disk["file"] = kMachine + "/disk" + std::to_string(kept.size() - 1) + ".qcow2";
    }
  const cvd::ImportExtras extras = cvd::import_extras(config, kMachine, kHostFirmware);
  require(extras.outside_files.empty());
  require(extras.extra_args.empty() && extras.extra_devices.empty() && extras.shared_folders.empty());
  if (config.contains("behaviour") && config["behaviour"].is_object())
    require(config["behaviour"]["autostart"] == json(false));
  bound_and_quiet(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    export_manifest(text);
  else
    found_config(text, (data[0] & 2) != 0);
  return 0;
}
