#pragma once
// Whether KVM can run this computer's virtual machines, from KVM's own answers.
// A /dev/kvm that opens is not enough: a nested hypervisor may offer one that
// lacks what ordinary machines need. Pure but for probe_kvm(); any thread.

#include <string>

namespace cvd {

// What /dev/kvm and the processors say.
struct KvmAnswers {
  bool present = false;   // /dev/kvm exists
  bool opens = false;     // it opens read-write and KVM_GET_API_VERSION is 12
  bool smm = false;       // KVM_CAP_X86_SMM: System Management Mode (UEFI Secure Boot needs it)
  bool hardware = false;  // the processors offer hardware virtualisation (vmx or svm on x86)
};

enum class KvmVerdict {
  Absent,    // no /dev/kvm
  Unusable,  // there, but it doesn't open (permissions, wrong API)
  Limited,   // opens, but can't run ordinary machines here
  Usable,
};

struct KvmFacts {
  KvmVerdict verdict = KvmVerdict::Absent;
  std::string why;  // for Limited: what it lacks, in words ("it has no System Management Mode")
  bool present() const { return verdict != KvmVerdict::Absent; }
  bool usable() const { return verdict == KvmVerdict::Usable; }
};

// `arch`: the kernel's name for this computer's architecture (uname's machine).
// On x86 every KVM of real hardware has had System Management Mode for years and
// needs vmx or svm; one without either is a nested hypervisor's that stops
// ordinary guests with internal errors.
KvmFacts judge_kvm(const KvmAnswers& answers, const std::string& arch);

// Asks this computer. The test engine's seams may stand in for the answers
// (core/test_seams.hpp), so that the tests' machines run in software emulation on
// any host.
KvmFacts probe_kvm(const std::string& arch);

}  // namespace cvd
