// What QEMU's last lines say about a start or a pause: whether KVM was what failed.
#include <gtest/gtest.h>

#include "vm/start_failure.hpp"
#include "vm/vm_problems.hpp"

namespace cvd {
namespace {

// What QEMU writes when KVM itself couldn't run the machine, and what it writes otherwise.
TEST(StartFailure, KvmFailuresAreToldFromQemusLines) {
  struct Case {
    const char* line;
    bool kvm_failed;
  };
  const Case cases[] = {
      {"KVM internal error. Suberror: 1", true},
      {"error: kvm run failed Bad address", true},
      {"2026-12-17T09:51:57.123Z qemu-system-x86_64: -machine q35,smm=on: System Management Mode not supported by "
       "this hypervisor.",
       true},
      {"qemu-system-x86_64: failed to initialize kvm: Permission denied", true},
      {"qemu-system-x86_64: -drive file=/d/a.qcow2: Could not open '/d/a.qcow2': No such file or directory", false},
      {"char device redirected to /dev/pts/3 (label ser0)", false},
  };
  for (const auto& k : cases) EXPECT_EQ(kvm_failed_in({"qemu: starting", k.line}), k.kvm_failed) << k.line;
  EXPECT_FALSE(kvm_failed_in({}));

  // A machine KVM stopped says what to do; under TCG the same pause is only told.
  EXPECT_EQ(problem_guest_stopped("internal-error", true).message,
            "It paused by itself: internal-error. KVM couldn't run this virtual machine here. To run it in software "
            "emulation, set Hardware \u2192 Accelerators: tcg.");
  EXPECT_EQ(problem_guest_stopped("internal-error", false).message, "It paused by itself: internal-error.");
  EXPECT_EQ(problem_guest_stopped("io-error", true).message, "It paused by itself: io-error.");
}

}  // namespace
}  // namespace cvd
