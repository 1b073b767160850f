#pragma once
// Everything around build_argv that looks at this computer: which QEMU build a
// configuration runs on, its firmware and caps, swtpm. Start, re-attach, both
// previews and a save all come through here, so they agree.

#include "config/qemu_argv.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct HostFacts;
struct QemuInstall;
class CapsCache;

// The build a configuration runs on: its `qemu_install` when that one works for
// its arch, else the default build when its arch matches, else the first working
// build for the arch. `warning` is set when `qemu_install` names one that can't be used.
std::optional<QemuInstall> pick_install(const nlohmann::json& config, const HostFacts& facts,
                                        std::string* warning = nullptr);

// The argv for `config` on this computer. With `caps`, names the build doesn't
// offer become warnings (this may ask QEMU once: call it off the io threads).
ArgvPlan plan_argv(const nlohmann::json& config, const HostFacts& facts, const ArgvPaths& paths,
                   FileCheck file_exists, CapsCache* caps = nullptr);

// The UEFI code files this computer's descriptors offer for the configuration's arch.
std::vector<std::string> host_firmware_files(const nlohmann::json& config);

// stat(2) says something is there.
bool path_exists(const std::string& path);

}  // namespace cvd
