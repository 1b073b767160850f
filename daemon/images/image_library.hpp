#pragma once
// GET api/images: the image files of data_dir/images and of each image folder.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/image_entry.hpp"

namespace cvd {

// The files a machine's disks and CD-ROM drives use, by real path.
struct MachineDrives {
  std::string name;
  std::vector<std::string> files;
};

// From a machine's config: disks[].file and cdroms[].file, relative ones taken inside
// `folder` (where QEMU runs), each resolved with realpath when it exists.
MachineDrives machine_drives(const std::string& folder, const nlohmann::json& config);

struct LibrarySources {
  std::string images_dir;            // data_dir/images; its .meta.json is `meta`
  std::vector<std::string> folders;  // settings.image_folders
  nlohmann::json meta = nlohmann::json::object();
  std::vector<MachineDrives> machines;
  std::size_t limit = 5000;
};

// Each folder and its sub-folders one level down; hidden entries, `.partial` files,
// symlinked folders and files that aren't images are left out. A file reached twice
// (a folder inside another, or listed twice) is listed once.
std::vector<cv::ImageEntry> list_images(const LibrarySources& sources);

}  // namespace cvd
