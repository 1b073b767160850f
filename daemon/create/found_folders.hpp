#pragma once
// Virtual-machine folders found on this computer (GET api/import/scan): under
// the image folders, ~/VMs and ~/Virtual machines, two levels down, a folder
// with a config.json that reads as a machine configuration, or with a *.sh
// script that runs qemu-system-.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace cvd {

struct EngineContext;
class VmRegistry;

struct FoundFolder {
  nlohmann::json candidate;  // the ImportCandidate record
  std::string candidate_text;  // and its text in the reply
  std::string path;
  bool importable = false;
  nlohmann::json config;     // as it would be imported (paths made absolute)
  std::string program;       // from a script: its qemu-system program
};

// A file as the kernel knows it: one stat, where a path would need realpath's walk.
using FileKey = std::pair<dev_t, ino_t>;
std::optional<FileKey> file_key(const std::string& path);  // follows links

struct FoundScanInput {
  std::vector<std::string> roots;
  std::string library;       // data_dir: never looked into
  std::string home;
  // This computer's UEFI files (not "outside" a folder): read by the first folder that
  // can be imported, not before every scan.
  std::function<std::vector<std::string>()> read_host_firmware;
  // Configs and disks machines here use → their names.
  std::map<FileKey, std::string> in_use;
  std::chrono::milliseconds budget{2000};
  // Runs a task on another thread, some time: up to `helpers` of them join the walk, so
  // its folders are looked at side by side. Without, the calling thread walks alone.
  std::function<void(std::function<void()>)> spread;
  int helpers = 0;
};

std::vector<FoundFolder> scan_found_folders(const FoundScanInput& input);

struct FoundScan {
  std::vector<FoundFolder> folders;
  std::shared_ptr<const std::string> candidates;  // the reply: a JSON array's text
};

// The scan's last result for 10 s; creations and imports drop it. Shared, so a
// request reads it without a copy.
class FoundFolderCache {
 public:
  FoundFolderCache(EngineContext& ctx, VmRegistry& machines);
  std::shared_ptr<const FoundScan> current();
  void invalidate();

 private:
  FoundScanInput input() const;
  EngineContext& ctx_;
  VmRegistry& machines_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> made_;
  std::shared_ptr<const FoundScan> scan_;
};

}  // namespace cvd
