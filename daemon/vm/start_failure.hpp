#pragma once
// What a start that QEMU refused tells the user. QEMU names the option it
// stopped at ("-drive if=none,id=drv-…: Could not open …"); the engine knows
// which setting made that option, so the refusal names the setting instead,
// in the words of the engine's own checks where QEMU's complaint is one of them.

#include "engine/records/vm_summary.hpp"
#include "config/qemu_argv.hpp"

#include <string>
#include <vector>

namespace cvd {

struct StartFailure {
  std::string text;     // the start's refusal
  cv::Problem problem;  // raised on the machine
};

// `lines`: what QEMU wrote since it was started, in order; `program`: the path
// it was started as; `last_line`: the last of those lines (or how it ended).
StartFailure explain_start_failure(const std::vector<std::string>& lines, const std::string& program,
                                   const std::vector<OptionOwner>& owners, const std::string& last_line);

// Whether QEMU's lines say KVM itself failed the machine ("KVM internal error",
// "kvm run failed", "… not supported by this hypervisor").
bool kvm_failed_in(const std::vector<std::string>& lines);

}  // namespace cvd
