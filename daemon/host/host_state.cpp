#include "host/host_state.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/find_program.hpp"
#include "core/run_program.hpp"

namespace cvd {

namespace {
namespace fs = std::filesystem;
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr unsigned long kKvmGetApiVersion = 0xAE00;  // _IO(KVMIO, 0x00)

bool is_executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool on_path(const std::string& name) { return find_program(name).has_value(); }

std::string arch_suffix(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string prefix = "qemu-system-";
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

std::string arch_label(const std::string& arch) {
  if (arch == "x86_64") return "x86-64";
  if (arch == "aarch64") return "ARM64";
  if (arch == "i386") return "x86";
  return arch;
}

std::vector<std::string> archs_of(const std::string& suffix) {
  if (suffix == "x86_64") return {"x86_64", "i386"};
  return {suffix};
}

bool kvm_usable_here(bool* present) {
  struct stat st{};
  *present = ::stat("/dev/kvm", &st) == 0;
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const int version = ::ioctl(fd, kKvmGetApiVersion, 0);
  ::close(fd);
  return version == 12;
}

std::int64_t mem_total_mib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kib;
      return kib / 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

std::string first_line(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const auto end = text.find('\n', start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// "QEMU emulator version 7.2.19 (Debian 1:7.2+dfsg-7+deb12u16)" -> "7.2.19"
std::string version_of(const std::string& output) {
  const std::string marker = "version ";
  const auto at = output.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  auto end = output.find_first_of(" \r\n(", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string choose_default(const std::vector<QemuInstall>& installs, const std::string& preferred) {
  for (const auto& in : installs) {
    if (in.ok && in.id == preferred) return in.id;
  }
  for (const auto& in : installs) {
    if (in.ok) return in.id;
  }
  return "";
}

void probe(QemuInstall& install, const std::string& host_arch, bool kvm_usable) {
  const auto version = run_program({install.path, "-version"}, kProbeTimeout);
  if (!version.started) {
    install.ok = false;
    install.error = "It didn't start: " + version.error + ".";
    return;
  }
  if (version.timed_out || version.exit_code != 0) {
    install.ok = false;
    const std::string line = first_line(version.output);
    install.error = !line.empty() ? line
                    : version.timed_out ? std::string("It didn't start: it didn't answer within 5 seconds.")
                                        : "It didn't start: it ended with status " + std::to_string(version.exit_code) + ".";
    return;
  }
  install.version = version_of(version.output);
  install.ok = true;
  const auto accel = run_program({install.path, "-accel", "help"}, kProbeTimeout);
  std::istringstream lines(accel.output);
  std::string line;
  bool kvm = false, tcg = false;
  while (std::getline(lines, line)) {
    const std::string word = first_line(line);
    if (word == "kvm") kvm = true;
    if (word == "tcg") tcg = true;
  }
  const bool native = !install.archs.empty() && install.archs.front() == host_arch;
  if (kvm && kvm_usable && native) install.accels.push_back("kvm");
  if (tcg) install.accels.push_back("tcg");
}
}  // namespace

void HostState::rescan(const nlohmann::json& user_installs, const std::string& preferred) {
  HostFacts f;
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  f.hostname = name;
  struct utsname un{};
  ::uname(&un);
  f.arch = un.machine;
  f.cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  f.memory_mib = mem_total_mib();
  f.kvm_usable = kvm_usable_here(&f.kvm_present);
  f.swtpm = on_path("swtpm");
  std::error_code ec;
  f.ovmf = fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd", ec) || fs::exists("/usr/share/OVMF/OVMF_CODE.fd", ec);

  // Found builds: PATH folders first, then the usual places; duplicates by realpath dropped.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  dirs.insert(dirs.end(), {"/usr/bin", "/usr/local/bin"});
  if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.local/bin");
  dirs.push_back("/opt/qemu/bin");

  std::set<std::string> seen;
  std::map<std::string, int> suffix_count;
  for (const auto& d : dirs) {
    std::vector<fs::path> found;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const auto file = it->path();
      if (file.filename().string().rfind("qemu-system-", 0) == 0 && is_executable_file(file)) found.push_back(file);
    }
    std::sort(found.begin(), found.end());
    for (const auto& file : found) {
      const auto real = fs::canonical(file, ec);
      if (ec || !seen.insert(real.string()).second) continue;
      QemuInstall in;
      const std::string suffix = arch_suffix(file.string());
      const int n = ++suffix_count[suffix];
      in.id = "sys-" + suffix + (n > 1 ? "-" + std::to_string(n) : "");
      in.path = file.string();
      in.label = "QEMU " + arch_label(suffix) + " (" + file.parent_path().string() + ")";
      in.archs = archs_of(suffix);
      f.installs.push_back(std::move(in));
    }
  }
  if (user_installs.is_array()) {
    int n = 0;
    for (const auto& entry : user_installs) {
      ++n;
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
      QemuInstall in;
      in.path = entry["path"].get<std::string>();
      in.id = entry.contains("id") && entry["id"].is_string() ? entry["id"].get<std::string>() : "user-" + std::to_string(n);
      const std::string suffix = arch_suffix(in.path);
      in.label = entry.contains("label") && entry["label"].is_string() && !entry["label"].get<std::string>().empty()
                     ? entry["label"].get<std::string>()
                     : "QEMU " + arch_label(suffix) + " (" + fs::path(in.path).parent_path().string() + ")";
      in.archs = archs_of(suffix);
      in.detected = false;
      in.tags = {"added"};
      f.installs.push_back(std::move(in));
    }
  }

  std::vector<std::future<void>> probes;
  for (auto& in : f.installs) {
    probes.push_back(std::async(std::launch::async, [&in, arch = f.arch, kvm = f.kvm_usable] { probe(in, arch, kvm); }));
  }
  for (auto& p : probes) p.wait();

  f.default_install = choose_default(f.installs, preferred);
  std::lock_guard lock(mu_);
  facts_ = std::move(f);
}

void HostState::set_preferred(const std::string& preferred) {
  std::lock_guard lock(mu_);
  facts_.default_install = choose_default(facts_.installs, preferred);
}

HostFacts HostState::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

std::optional<QemuInstall> HostState::install(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& in : facts_.installs) {
    if (in.id == id) return in;
  }
  return std::nullopt;
}

nlohmann::json install_json(const QemuInstall& in) {
  nlohmann::json j = {{"id", in.id},           {"label", in.label}, {"path", in.path},
                      {"version", in.version}, {"ok", in.ok},       {"accels", in.accels},
                      {"archs", in.archs},     {"detected", in.detected}, {"tags", in.tags}};
  if (in.error) j["error"] = *in.error;
  return j;
}

nlohmann::json HostState::host_json(const std::string& data_dir) const {
  const HostFacts f = facts();
  nlohmann::json installs = nlohmann::json::array();
  std::set<std::string> accelerated;
  bool any_working = false;
  for (const auto& in : f.installs) {
    installs.push_back(install_json(in));
    if (in.ok) {
      any_working = true;
      if (std::find(in.accels.begin(), in.accels.end(), "kvm") != in.accels.end()) {
        accelerated.insert(in.archs.begin(), in.archs.end());
      }
    }
  }
  nlohmann::json warnings = nlohmann::json::array();
  if (!f.kvm_usable) {
    warnings.push_back(std::string(f.kvm_present ? "/dev/kvm can't be used" : "KVM isn't available on this computer") +
                       ", so virtual machines run in software emulation, which is much slower. Add yourself to the kvm "
                       "group and sign in again.");
  }
  if (!f.ovmf) warnings.push_back("UEFI firmware isn't installed (Debian package ovmf).");
  if (!f.swtpm) warnings.push_back("TPM emulation isn't installed (Debian package swtpm).");
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec).string();
  return {{"hostname", f.hostname},
          {"os", "linux"},
          {"arch", f.arch},
          {"cpus", f.cpus},
          {"memory_mib", f.memory_mib},
          {"version", "0.1.0"},
          {"packaging", exe.rfind("/usr/", 0) == 0 ? "deb" : "source"},
          {"data_dir", data_dir},
          {"installs", installs},
          {"default_install", f.default_install},
          {"accelerated_archs", std::vector<std::string>(accelerated.begin(), accelerated.end())},
          {"qemu_missing", !any_working},
          {"qemu_help_url", "https://www.qemu.org/download/#linux"},
          {"swtpm", f.swtpm},
          {"warnings", warnings}};
}

}  // namespace cvd
