#pragma once
// The image scan: walks folders for ISOs, disk and cloud images and firmware files
// and groups what it finds by folder. Runs on a blocking-pool thread.
//
// Folders are opened with openat(O_NOFOLLOW) from their parent, so a symlink is never
// followed below a root; hidden folders are skipped, and each folder is read once even
// when one root lies inside another.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/records/scan_result.hpp"

namespace cvd {

struct ScanOptions {
  std::vector<std::string> roots;
  std::vector<std::string> skip;   // never entered (the library's vms/)
  std::vector<std::string> known;  // folders already in the library
  std::chrono::milliseconds limit{20000};
  int max_depth = 6;               // as find -maxdepth: files up to 6 levels below a root
  std::size_t max_found = 10000;
};

struct ScanHooks {
  std::function<bool()> cancelled;                          // asked before each folder
  std::function<void(const std::string& folder)> looking_in;  // at most 4 times a second
};

struct ScanOutcome {
  cv::ScanResult result;
  bool cancelled = false;
};

ScanOutcome scan_for_images(const ScanOptions& options, const ScanHooks& hooks);

}  // namespace cvd
