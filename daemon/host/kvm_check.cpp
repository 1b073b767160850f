/*
 * Gathers what /dev/kvm and /proc/cpuinfo say about the host and turns it into a verdict with a
 * reason. probe_kvm() takes the answers either from the test seam or from ask_kvm(), and hands
 * them to judge_kvm(), which does no I/O itself. The smm and hardware answers affect the verdict
 * only on x86.
 */
#include "host/kvm_check.hpp"

#include "core/test_seams.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cvd {

namespace {

constexpr unsigned long kKvmGetApiVersion = 0xAE00;  // _IO(KVMIO, 0x00)
constexpr unsigned long kKvmCheckExtension = 0xAE03;  // _IO(KVMIO, 0x03)
constexpr int kKvmCapX86Smm = 117;

bool is_x86(const std::string& arch) {
  return arch == "x86_64" || arch == "i386" || arch == "i486" || arch == "i586" || arch == "i686";
}

// The "flags" line of /proc/cpuinfo names vmx (Intel) or svm (AMD).
bool cpu_has_virtualisation() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string w;
    while (words >> w) {
      if (w == "vmx" || w == "svm") return true;
    }
    // The first flags line decides; those of further processors aren't read.
    return false;
  }
  return false;
}

KvmAnswers ask_kvm(const std::string& arch) {
  KvmAnswers a;
  struct stat st{};
  // stat needs no right to open the device, so one this user can't open is judged Unusable, not
  // Absent.
  a.present = ::stat("/dev/kvm", &st) == 0;
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return a;
  a.opens = ::ioctl(fd, kKvmGetApiVersion, 0) == 12;
  if (a.opens && is_x86(arch)) a.smm = ::ioctl(fd, kKvmCheckExtension, kKvmCapX86Smm) > 0;
  ::close(fd);
  a.hardware = is_x86(arch) ? cpu_has_virtualisation() : true;
  return a;
}

}  // namespace

KvmFacts judge_kvm(const KvmAnswers& a, const std::string& arch) {
  if (!a.present) return {KvmVerdict::Absent, ""};
  if (!a.opens) return {KvmVerdict::Unusable, ""};
  if (!is_x86(arch)) return {KvmVerdict::Usable, ""};
  std::string why;
  if (!a.smm) why = "it has no System Management Mode";
  // Lacking both gives "it has no System Management Mode, and the processors offer no hardware
  // virtualisation".
  if (!a.hardware) why += std::string(why.empty() ? "" : ", and ") + "the processors offer no hardware virtualisation";
  return {why.empty() ? KvmVerdict::Usable : KvmVerdict::Limited, why};
}

KvmFacts probe_kvm(const std::string& arch) {
  const std::string& fake = test_seams().kvm;
  if (fake == "absent") return judge_kvm({}, arch);
  // Only smm is false here, so x86 gets Limited but other architectures still get Usable.
  if (fake == "limited") return judge_kvm({true, true, false, true}, arch);
  return judge_kvm(ask_kvm(arch), arch);
}

}  // namespace cvd
