#pragma once
// Reads a qcow2 file's header and snapshot table directly: what the snapshot
// calls must check before a job (is the tag taken?) without starting qemu-img.

#include "engine/result.hpp"
#include "storage/qemu_img.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

struct Qcow2Summary {
  std::int64_t virtual_size = 0;
  std::vector<ImageSnapshot> snapshots;
};

// The header and snapshot table of the qcow2 image in `bytes` (the start of the
// file, or the whole table region read by `read_qcow2`); an error text when
// it isn't qcow2 or is cut short.
cv::Result<Qcow2Summary, std::string> parse_qcow2(std::string_view header, std::string_view table);

// Reads the file and parses it.
cv::Result<Qcow2Summary, std::string> read_qcow2(const std::string& path);

// The backing file named in the header of the qcow2 image at `path` (no link
// followed); nothing when it isn't qcow2 or has none.
std::optional<std::string> qcow2_backing_file(const std::string& path);

// The bytes the image at `path` and every backing file under it take on the
// host: what a standalone copy of it (a full clone, an export) reads. A backing
// name that is relative is taken from the folder of the image naming it.
std::int64_t image_chain_bytes(const std::string& path);

}  // namespace cvd
