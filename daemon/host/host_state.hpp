#pragma once
// Host facts and the QEMU builds found here, probed at start and on rescan,
// never per request. Thread-safe: readers get a copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/kvm_check.hpp"

namespace cvd {

struct QemuInstall {
  std::string id;       // sys-x86_64, sys-x86_64-2, user-1
  std::string label;    // "QEMU x86-64 (/usr/bin)"
  std::string path;
  std::string version;  // "7.2.19"; "" when unknown
  bool ok = false;
  std::optional<std::string> error;
  std::vector<std::string> accels;  // usable here: "kvm", "tcg"
  std::vector<std::string> archs;   // x86_64 -> {"x86_64","i386"}
  bool detected = true;             // false for user-added builds
  std::vector<std::string> tags;    // {"added"} or {}
};

struct HostFacts {
  std::string hostname;
  std::string arch;        // uname machine, e.g. "x86_64"
  int cpus = 1;
  std::int64_t memory_mib = 0;
  KvmFacts kvm;            // whether KVM can run this computer's machines
  bool swtpm = false;      // swtpm on PATH
  bool ovmf = false;       // an OVMF firmware file is installed
  std::vector<QemuInstall> installs;
  std::string default_install;  // "" when none works
};

// One Install record as GET api/host lists it.
nlohmann::json install_json(const QemuInstall& install);

class HostState {
 public:
  // `probe_cache`: a file keeping each build's probe by its path, size and modification
  // time, so that a start finds the builds it knows without running them; none when empty.
  explicit HostState(std::filesystem::path probe_cache = {});
  // Probes everything now (a few seconds at most: probes run in parallel, 5 s each);
  // a build whose probe is cached and that hasn't changed is not run.
  // `user_installs`: settings.installs ([{id,path,label}]); `preferred` = settings.default_install.
  void rescan(const nlohmann::json& user_installs, const std::string& preferred);

  // settings.default_install changed: the default is that build when it works, else the first working
  // build of this computer's own architecture, else the first working one.
  void set_preferred(const std::string& preferred);

  HostFacts facts() const;
  std::optional<QemuInstall> install(const std::string& id) const;
  // The Host record for GET api/host (data_dir comes from the settings).
  nlohmann::json host_json(const std::string& data_dir) const;
  // The same as compact JSON text, made once per change of the facts (the liveness probe
  // and every page ask for it).
  std::shared_ptr<const std::string> host_text(const std::string& data_dir) const;

 private:
  const std::filesystem::path probe_cache_;
  mutable std::mutex mu_;
  HostFacts facts_;
  std::uint64_t facts_version_ = 0;  // counts changes of facts_
  mutable std::shared_ptr<const std::string> text_;  // host_text() for text_dir_ at text_version_
  mutable std::string text_dir_;
  mutable std::uint64_t text_version_ = ~std::uint64_t{0};
};

}  // namespace cvd
