#pragma once
// The problems the engine reports on a machine, built in one place each.

#include "engine/records/vm_summary.hpp"

#include <string>

namespace cvd {

inline cv::Problem problem_qemu_exited(const std::string& last_line) {
  return {"qemu-exited", "error", "QEMU stopped: " + last_line, std::vector<std::string>{"dismiss"}};
}
inline cv::Problem problem_qemu_gone_while_away() {
  return {"qemu-exited", "error", "QEMU ended while Corrivan's engine was away.", std::vector<std::string>{"dismiss"}};
}
inline cv::Problem problem_port_in_use(std::int64_t port, const std::string& addr, std::int64_t guest) {
  return {"port-in-use", "error",
          "Port " + std::to_string(port) + " on " + addr + " is already in use, so the forward to guest port " +
              std::to_string(guest) + " can't be set up.",
          std::vector<std::string>{"dismiss"}};
}
inline cv::Problem problem_missing_file(const std::string& what, const std::string& path) {
  return {"missing-file", "error", what + " " + path + " is missing.", std::vector<std::string>{"dismiss"}};
}
// `kvm_limited`: /dev/kvm works here but can't run ordinary machines.
inline cv::Problem problem_tcg_fallback(bool kvm_limited) {
  return {"tcg-fallback", "warning",
          kvm_limited ? "KVM here can't run ordinary virtual machines, so it runs in software emulation, which is much "
                        "slower."
                      : "KVM isn't available here, so it runs in software emulation, which is much slower.",
          std::vector<std::string>{"dismiss"}};
}
// What to do when KVM itself stopped a machine it couldn't run.
inline constexpr const char* kKvmCouldNotRun =
    "KVM couldn't run this virtual machine here. To run it in software emulation, set Hardware \u2192 Accelerators: "
    "tcg.";
// `under_kvm`: it ran with KVM, so an internal error is KVM's.
inline cv::Problem problem_guest_stopped(const std::string& reason, bool under_kvm) {
  const bool kvm_failed = under_kvm && reason == "internal-error";
  return {"guest-stopped", "warning",
          "It paused by itself: " + reason + "." + (kvm_failed ? std::string(" ") + kKvmCouldNotRun : ""),
          std::vector<std::string>{"relaunch", "dismiss"}};
}
// Its config.json can't be read, but its QEMU (started before the file broke) still runs.
inline cv::Problem problem_config_unreadable(const std::string& reason) {
  return {"config-unreadable", "error",
          "Corrivan can't read its config.json (" + reason + "), so it can only stop it. Repair the file, then start Corrivan's engine again.",
          std::vector<std::string>{}};
}
inline cv::Problem problem_qmp_unreachable() {
  return {"qmp-unreachable", "error", "QEMU stopped answering its monitor.", std::vector<std::string>{"relaunch"}};
}

}  // namespace cvd
