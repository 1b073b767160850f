/*
 * Turns a JSON configuration and the known facts about the host into a QEMU command line. The
 * configuration's arch steers both the choice of build and the firmware descriptors; the chosen
 * build then supplies the program and its accelerators, and build_argv assembles the plan from
 * these host values. A plan is made even when no build fits, with the program and accelerators
 * left at their defaults. Descriptors are read again on each call.
 */
#include "config/argv_setup.hpp"

#include "engine/records/json_members.hpp"
#include "config/caps_cache.hpp"
#include "host/host_state.hpp"
#include "config/firmware_descriptors.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>

namespace cvd {

using nlohmann::json;

namespace {
std::string arch_of(const json& config) {
  std::string arch = cv::json_text_or_empty(config, "arch");
  return arch.empty() ? "x86_64" : arch;
}
}  // namespace

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> host_firmware_files(const json& config) {
  std::vector<std::string> out;
  for (const auto& f : read_firmware_descriptors(firmware_descriptor_dirs(), arch_of(config))) out.push_back(f.code);
  return out;
}

std::optional<QemuInstall> pick_install(const json& config, const HostFacts& facts, std::string* warning) {
  const std::string arch = arch_of(config);
  // For an aarch64 configuration, a default build that lists only x86_64 is passed over and the
  // first working build listing aarch64 is taken.
  auto fits = [&](const QemuInstall& i) {
    return i.ok && std::find(i.archs.begin(), i.archs.end(), arch) != i.archs.end();
  };
  const std::string wanted = cv::json_text_or_empty(config, "qemu_install");
  if (!wanted.empty()) {
    for (const auto& i : facts.installs)
      if (i.id == wanted && fits(i)) return i;
    if (warning) *warning = "The QEMU " + wanted + " isn't available, so the default one is used.";
  }
  for (const auto& i : facts.installs)
    if (i.id == facts.default_install && fits(i)) return i;
  for (const auto& i : facts.installs)
    if (fits(i)) return i;
  return std::nullopt;
}

ArgvPlan plan_argv(const json& config, const HostFacts& facts, const ArgvPaths& paths, FileCheck file_exists,
                   CapsCache* caps) {
  std::string install_warning;
  auto install = pick_install(config, facts, &install_warning);
  ArgvHost host;
  if (install) {
    host.program = install->path;
    host.accels = install->accels;
  }
  host.kvm_present = facts.kvm.present();
  host.kvm_limited = facts.kvm.verdict == KvmVerdict::Limited;
  host.memory_mib = facts.memory_mib;
  host.cpus = facts.cpus;
  host.swtpm = facts.swtpm;
  host.firmware = read_firmware_descriptors(firmware_descriptor_dirs(), arch_of(config));
  // A failed caps query doesn't stop the plan: host.caps just keeps its default.
  if (caps && install) {
    if (auto got = caps->get(*install); got.ok()) host.caps = got.value()->names;
  }
  ArgvPlan plan = build_argv(config, host, paths, file_exists);
  // Goes ahead of build_argv's own warnings, and is given even when no other build fits.
  if (!install_warning.empty()) plan.warnings.insert(plan.warnings.begin(), install_warning);
  return plan;
}

}  // namespace cvd
