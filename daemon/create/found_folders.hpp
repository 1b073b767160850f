#pragma once
// Virtual-machine folders found on this computer (GET api/import/scan): under
// the image folders, ~/VMs and ~/Virtual machines, two levels down, a folder
// with a config.json that reads as a machine configuration, or with a *.sh
// script that runs qemu-system-.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct EngineContext;
class VmRegistry;

struct FoundFolder {
  nlohmann::json candidate;  // the ImportCandidate record
  std::string path;
  bool importable = false;
  nlohmann::json config;     // as it would be imported (paths made absolute)
  std::string program;       // from a script: its qemu-system program
};

struct FoundScanInput {
  std::vector<std::string> roots;
  std::string library;       // data_dir: never looked into
  std::string home;
  // Paths (after realpath) of configs and disks machines here use → their names.
  std::map<std::string, std::string> in_use;
  std::chrono::milliseconds budget{2000};
};

std::vector<FoundFolder> scan_found_folders(const FoundScanInput& input);

// The scan's last result for 10 s; creations and imports drop it.
class FoundFolderCache {
 public:
  FoundFolderCache(EngineContext& ctx, VmRegistry& machines);
  std::vector<FoundFolder> current();
  void invalidate();

 private:
  FoundScanInput input() const;
  EngineContext& ctx_;
  VmRegistry& machines_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> made_;
  std::vector<FoundFolder> folders_;
};

}  // namespace cvd
