/*
 * Turns the disk entries of a machine's config into VmDisk records, and reads the snapshots an
 * image holds. Both try the cheap source first and fall back to image_info, so either may have to
 * wait for it.
 */
#include "storage/vm_disks.hpp"

#include "core/machine_path.hpp"
#include "engine/records/json_members.hpp"
#include "config/config_update.hpp"
#include "storage/qcow2_header.hpp"
#include "storage/qemu_img.hpp"
#include "vm/vm_machine.hpp"

#include <nlohmann/json.hpp>

namespace cvd {

using nlohmann::json;

std::vector<VmDisk> machine_disks(const VmMachine& m) {
  std::vector<VmDisk> out;
  json config = m.config();
  const json& disks = cv::json_array_member(config, "disks");
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const json& d = disks[i];
    std::string file = cv::json_text_or_empty(d, "file");
    // A skipped entry still counts: with a file only in entries 0 and 2, the indexes are 0 and 2.
    if (file.empty()) continue;
    VmDisk disk;
    disk.index = i;
    disk.qemu_id = qemu_drive_id(d, "disk", i);
    disk.path = path_in(file, m.folder());
    disk.format = cv::json_text_or_empty(d, "format");
    if (disk.format.empty()) disk.format = cv::json_text_or_empty(d, "detected_format");
    if (disk.format.empty()) {
      // A failed probe is not an error here: the disk stays listed with an empty format.
      if (auto info = image_info(disk.path); info.ok()) disk.format = info.value().format;
    }
    disk.readonly = cv::json_true(d, "readonly");
    out.push_back(std::move(disk));
  }
  return out;
}

cv::Result<std::vector<ImageSnapshot>, std::string> disk_snapshots(const std::string& path) {
  // If both reads fail, the caller gets only the error from image_info.
  if (auto direct = read_qcow2(path); direct.ok()) return std::move(direct.value().snapshots);
  auto info = image_info(path);
  if (!info.ok()) return cv::make_error(info.error());
  return std::move(info.value().snapshots);
}

std::vector<VmDisk> writable_disks(const std::vector<VmDisk>& disks) {
  std::vector<VmDisk> out;
  for (const auto& d : disks)
    if (!d.readonly) out.push_back(d);
  return out;
}

}  // namespace cvd
