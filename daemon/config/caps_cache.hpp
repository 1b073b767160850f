#pragma once
// Capabilities per QEMU build, cached in memory and in
// $XDG_CACHE_HOME/corrivan/caps/, keyed by the binary's path, size and mtime:
// a rebuilt or upgraded QEMU is asked again. Thread-safe; `get` may run QEMU
// (up to 10 s per listing), so it belongs on the blocking pool.

#include "engine/result.hpp"
#include "config/qemu_argv.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cvd {

struct QemuInstall;

struct CapsEntry {
  nlohmann::json caps;                  // VmCaps
  std::shared_ptr<const ArgvCaps> names;
};

class CapsCache {
 public:
  explicit CapsCache(std::filesystem::path cache_dir);

  // An error text (QEMU's own words) when the build doesn't answer.
  cv::Result<std::shared_ptr<const CapsEntry>, std::string> get(const QemuInstall& install);
  // The cached caps when they are still current (a few stat calls, no QEMU); null otherwise.
  std::shared_ptr<const CapsEntry> peek(const QemuInstall& install);

 private:
  struct Key {
    std::int64_t size = -1;
    std::int64_t mtime_ns = -1;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    std::string firmware_stamp;
    std::shared_ptr<const CapsEntry> entry;
  };
  std::optional<Key> key_of(const QemuInstall& install) const;
  std::filesystem::path dir_;
  std::mutex mu_;       // guards slots_
  std::mutex probe_mu_; // one build asked at a time
  std::map<std::string, Slot> slots_;
};

}  // namespace cvd
