#pragma once
// A machine's disks as the storage calls see them: absolute paths and the
// format QEMU is told (the stored one, else the one probed once; else qemu-img
// is asked now).

#include "engine/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace cvd {

class VmMachine;

struct VmDisk {
  std::size_t index = 0;  // position in `disks`
  std::string qemu_id;    // the id QEMU knows it by
  std::string path;       // absolute
  std::string format;     // "" when unknown
  bool readonly = false;
};

// Disks with a file, in order. May run qemu-img: call it on the blocking pool.
std::vector<VmDisk> machine_disks(const VmMachine& m);
std::vector<VmDisk> writable_disks(const std::vector<VmDisk>& disks);

struct ImageSnapshot;
// The snapshots of a qcow2 disk, read from its header (no qemu-img start),
// else as qemu-img reports them.
cv::Result<std::vector<ImageSnapshot>, std::string> disk_snapshots(const std::string& path);

}  // namespace cvd
