/*
 * Gathers what the engine knows about its host and hands it out as records and JSON. A rescan
 * builds fresh facts without the lock: it lists QEMU builds from the search folders and the
 * settings, takes each build's probe from the cache file or from running it, then picks a default.
 * Only then does it swap the facts in under the mutex and raise a version counter. That counter
 * tells the cached JSON text when it is stale, so changing the default raises it too. Readers copy
 * the facts out under the same mutex and work on the copy.
 */
#include "host/host_state.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/find_program.hpp"
#include "core/run_program.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/json_integer.hpp"
#include "engine/version.hpp"

namespace cvd {

namespace {
namespace fs = std::filesystem;
// Applies to each program run, and a probe makes up to two in a row. run_probe's error text spells
// out the 5 seconds, so change both together.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Folders can carry the execute bit too, hence the regular file test. stat follows symlinks, so a
// link to a program passes.
bool is_executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool on_path(const std::string& name) { return find_program(name).has_value(); }

// "/usr/bin/qemu-system-aarch64" -> "aarch64". A name without the prefix comes back whole, so a
// user's "my-qemu" has "my-qemu" as its suffix, label and architecture.
std::string arch_suffix(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string prefix = "qemu-system-";
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

// For labels only; comparisons use the raw name. A name not listed here, such as "riscv64", is
// shown as it is.
std::string arch_label(const std::string& arch) {
  if (arch == "x86_64") return "x86-64";
  if (arch == "aarch64") return "ARM64";
  if (arch == "i386") return "x86";
  return arch;
}

// The kernel's name for this computer's architecture as QEMU's programs are named.
std::string qemu_arch_of(const std::string& machine) {
  if (machine == "i486" || machine == "i586" || machine == "i686") return "i386";
  if (machine == "arm64") return "aarch64";
  // The kernel adds a version and endianness letter, as in "armv7l", while QEMU has one "arm"
  // program for them.
  if (machine.rfind("armv", 0) == 0) return "arm";
  if (machine == "ppc64le") return "ppc64";
  return machine;
}

// The build's own architecture must come first: apply_probe and choose_default compare only the
// front element with the host. The i386 entry says that an x86_64 build runs 32-bit machines too.
std::vector<std::string> archs_of(const std::string& suffix) {
  if (suffix == "x86_64") return {"x86_64", "i386"};
  return {suffix};
}

// Reads word by word: a key other than MemTotal has the rest of its line thrown away, so the next
// word is again a key. "MemTotal: 8000000 kB" gives 8000000 / 1024 = 7812. An unreadable file
// gives 0.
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

// Skips leading blank lines as well as spaces: "\n  tcg \r\n" gives "tcg". Text of whitespace
// alone gives "".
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
  // An empty version doesn't make a build fail; run_probe goes by the exit status.
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  auto end = output.find_first_of(" \r\n(", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The setting when it names a working build; else the first working build of
// this computer's own architecture (qemu-system-i386 sorts before
// qemu-system-x86_64, yet x86-64 machines run on the latter); else the first
// working one.
std::string choose_default(const std::vector<QemuInstall>& installs, const std::string& preferred,
                           const std::string& host_arch) {
  for (const auto& in : installs) {
    // A preferred build that no longer works falls through to the next rules instead of being
    // returned broken.
    if (in.ok && in.id == preferred) return in.id;
  }
  for (const auto& in : installs) {
    // Only the front counts, so an x86_64 build, which also lists i386, isn't taken as native on
    // an i386 computer.
    if (in.ok && !in.archs.empty() && in.archs.front() == host_arch) return in.id;
  }
  for (const auto& in : installs) {
    if (in.ok) return in.id;
  }
  return "";
}

// What running a build told, before this host's own checks (kvm usable here) apply.
struct ProbeResult {
  bool ok = false;
  std::string error;
  std::string version;
  // What the build itself lists, kept unfiltered so that a cached probe stays valid when access to
  // KVM changes; apply_probe filters it on each scan.
  bool lists_kvm = false, lists_tcg = false;
};

// The -version run alone decides whether the build works. The accelerator run only fills the two
// flags, so if it fails the build stays ok with whatever its output listed.
ProbeResult run_probe(const std::string& path) {
  ProbeResult r;
  const auto version = run_program({path, "-version"}, kProbeTimeout);
  if (!version.started) {
    r.error = "It didn't start: " + version.error + ".";
    return r;
  }
  if (version.timed_out || version.exit_code != 0) {
    // The build's own first line of output explains most, so it is preferred; the timeout or exit
    // status is reported only when it printed nothing.
    const std::string line = first_line(version.output);
    r.error = !line.empty() ? line
              : version.timed_out ? std::string("It didn't start: it didn't answer within 5 seconds.")
                                  : "It didn't start: it ended with status " + std::to_string(version.exit_code) + ".";
    return r;
  }
  r.version = version_of(version.output);
  r.ok = true;
  const auto accel = run_program({path, "-accel", "help"}, kProbeTimeout);
  std::istringstream lines(accel.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Trimming leaves the bare name to compare, so a heading line in the help output matches
    // neither word.
    const std::string word = first_line(line);
    if (word == "kvm") r.lists_kvm = true;
    if (word == "tcg") r.lists_tcg = true;
  }
  return r;
}

// Expects archs to be filled and accels empty, since it appends. KVM needs all three: the build
// lists it, the host can use it, and the build is native. An aarch64 build on an x86_64 host
// therefore gets only "tcg", even if KVM works there.
void apply_probe(QemuInstall& install, const ProbeResult& r, const std::string& host_arch, bool kvm_usable) {
  install.ok = r.ok;
  if (!r.ok) {
    install.error = r.error;
    return;
  }
  install.version = r.version;
  const bool native = !install.archs.empty() && install.archs.front() == host_arch;
  if (r.lists_kvm && kvm_usable && native) install.accels.push_back("kvm");
  if (r.lists_tcg) install.accels.push_back("tcg");
}

// A build as the cache knows it: the same path, size and modification time (to the
// nanosecond) mean the same file, so its probe still holds.
struct BuildStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const BuildStamp&) const = default;
};

// stat follows symlinks, so replacing the target of a link changes the stamp. Nothing is returned
// for a missing or non-regular file, and such a build is neither looked up in the cache nor
// stored.
std::optional<BuildStamp> stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return BuildStamp{static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct CachedProbe {
  BuildStamp stamp;
  ProbeResult result;
};
using ProbeCache = std::map<std::string, CachedProbe>;

// Only builds that worked are kept: a failure may come from something outside the file
// (a missing library installed since), so it is tried again at each start.
ProbeCache load_probe_cache(const fs::path& file) {
  ProbeCache cache;
  if (file.empty()) return cache;
  auto text = read_whole_file(file);
  if (!text.ok()) return cache;
  // With exceptions off, malformed text yields a discarded value instead of throwing out of the
  // scan.
  const auto doc = nlohmann::json::parse(text.value(), nullptr, false);
  for (const auto& [path, e] : cv::json_object_member(doc, "builds").items()) {
    const nlohmann::json* size = cv::json_member(e, "size");
    const nlohmann::json* mtime = cv::json_member(e, "mtime_ns");
    auto version = cv::json_text(e, "version");
    // An incomplete or mistyped entry is skipped, which costs no more than running that build
    // again.
    if (!size || !size->is_number_integer() || !mtime || !mtime->is_number_integer() || !version) continue;
    CachedProbe c;
    c.stamp = {cv::json_integer(*size), cv::json_integer(*mtime)};
    // The file has no field for this: save_probe_cache writes only builds that worked.
    c.result.ok = true;
    c.result.version = std::move(*version);
    c.result.lists_kvm = cv::json_true(e, "kvm");
    c.result.lists_tcg = cv::json_true(e, "tcg");
    cache.emplace(path, std::move(c));
  }
  return cache;
}

// Failing to store is not an error for the caller; the next start just probes again.
void save_probe_cache(const fs::path& file, const ProbeCache& cache) {
  nlohmann::json builds = nlohmann::json::object();
  for (const auto& [path, c] : cache) {
    if (!c.result.ok) continue;
    builds[path] = {{"size", c.stamp.size},
                    {"mtime_ns", c.stamp.mtime_ns},
                    {"version", c.result.version},
                    {"kvm", c.result.lists_kvm},
                    {"tcg", c.result.lists_tcg}};
  }
  const nlohmann::json doc = {{"builds", builds}};
  if (auto made = make_private_dirs(file.parent_path()); !made.ok()) return;
  // The replace handler keeps dump from throwing when a path or version isn't valid UTF-8.
  if (auto w = write_file_atomically(file, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      !w.ok())
    log_warn("qemu", "couldn't store the probes of the QEMU builds: " + w.error());
}
}  // namespace

HostState::HostState(std::filesystem::path probe_cache) : probe_cache_(std::move(probe_cache)) {}

void HostState::rescan(const nlohmann::json& user_installs, const std::string& preferred) {
  HostFacts f;
  // Zeroed and filled to one byte less than its size, so the name stays terminated even when it is
  // cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  f.hostname = name;
  struct utsname un{};
  ::uname(&un);
  f.arch = un.machine;
  // sysconf returns -1 on failure; the count never goes below 1.
  f.cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  f.memory_mib = mem_total_mib();
  f.kvm = probe_kvm(f.arch);
  f.swtpm = on_path("swtpm");
  std::error_code ec;
  f.ovmf = fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd", ec) || fs::exists("/usr/share/OVMF/OVMF_CODE.fd", ec);

  // Found builds: PATH folders first, then the usual places; duplicates by realpath dropped.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      // An empty PATH element means the current folder to a shell; here it is skipped, so
      // ":/usr/bin" adds only /usr/bin.
      if (!d.empty()) dirs.push_back(d);
    }
  }
  dirs.insert(dirs.end(), {"/usr/bin", "/usr/local/bin"});
  if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.local/bin");
  dirs.push_back("/opt/qemu/bin");

  // Real paths already listed, across all folders. Folders may repeat in `dirs` without listing a
  // build twice.
  std::set<std::string> seen;
  std::map<std::string, int> suffix_count;
  for (const auto& d : dirs) {
    std::vector<fs::path> found;
    // The error code forms don't throw, so a folder that is missing or unreadable just ends its
    // loop.
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const auto file = it->path();
      if (file.filename().string().rfind("qemu-system-", 0) == 0 && is_executable_file(file)) found.push_back(file);
    }
    // Directory order is unspecified. Sorting keeps the list steady between scans, and with it the
    // choice of the first working build and of which of two links to one file is kept.
    std::sort(found.begin(), found.end());
    for (const auto& file : found) {
      // The real path only detects duplicates; the record keeps the path as found. With /bin
      // linked to /usr/bin and first in PATH, the build is listed once, under /bin.
      const auto real = fs::canonical(file, ec);
      if (ec || !seen.insert(real.string()).second) continue;
      QemuInstall in;
      const std::string suffix = arch_suffix(file.string());
      // Numbers follow folder order: the first x86_64 build is "sys-x86_64", a different one in a
      // later folder "sys-x86_64-2". Reordering `dirs` would therefore move ids between builds.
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
      // Counted before the path check, so a fallback id follows the position in the settings: if
      // the first entry has no path, the second is still "user-2".
      ++n;
      auto path = cv::json_text(entry, "path");
      if (!path) continue;
      QemuInstall in;
      in.path = std::move(*path);
      in.id = cv::json_text(entry, "id").value_or("user-" + std::to_string(n));
      const std::string suffix = arch_suffix(in.path);
      in.label = cv::json_filled_text(entry, "label")
                     .value_or("QEMU " + arch_label(suffix) + " (" + fs::path(in.path).parent_path().string() + ")");
      in.archs = archs_of(suffix);
      in.detected = false;
      in.tags = {"added"};
      f.installs.push_back(std::move(in));
    }
  }

  // Builds that haven't changed since they were probed are not run again.
  const ProbeCache cached = load_probe_cache(probe_cache_);
  ProbeCache now;
  bool ran = false;
  // `stamps` and `probes` run parallel to f.installs, one element per build, and the collecting
  // loop relies on the shared index.
  std::vector<std::optional<BuildStamp>> stamps;
  std::vector<std::future<ProbeResult>> probes;
  for (const auto& in : f.installs) {
    stamps.push_back(stamp_of(in.path));
    const auto hit = cached.find(in.path);
    if (stamps.back() && hit != cached.end() && hit->second.stamp == *stamps.back()) {
      // A cached result goes into a future that is already fulfilled, so the loop below treats
      // known and running probes alike.
      std::promise<ProbeResult> known;
      known.set_value(hit->second.result);
      probes.push_back(known.get_future());
      continue;
    }
    ran = true;
    // The futures are kept in the vector because the destructor of one from std::async waits for
    // its task; dropping it here would run the probes one by one.
    probes.push_back(std::async(std::launch::async, [path = in.path] { return run_probe(path); }));
  }
  for (std::size_t i = 0; i < f.installs.size(); ++i) {
    const ProbeResult r = probes[i].get();
    apply_probe(f.installs[i], r, f.arch, f.kvm.usable());
    if (stamps[i] && r.ok) now[f.installs[i].path] = {*stamps[i], r};
  }
  // If nothing ran, each entry in `now` came from `cached`, so equal sizes mean equal contents and
  // the write is skipped. Three cached builds with one since removed give 2 against 3, and the
  // file is rewritten.
  if (!probe_cache_.empty() && (ran || now.size() != cached.size())) save_probe_cache(probe_cache_, now);

  f.default_install = choose_default(f.installs, preferred, qemu_arch_of(f.arch));
  // Taken only after the slow probing, so readers keep getting the previous facts meanwhile.
  std::lock_guard lock(mu_);
  facts_ = std::move(f);
  ++facts_version_;
}

// Chooses again from the probes already held and runs no build.
void HostState::set_preferred(const std::string& preferred) {
  std::lock_guard lock(mu_);
  facts_.default_install = choose_default(facts_.installs, preferred, qemu_arch_of(facts_.arch));
  ++facts_version_;
}

std::shared_ptr<const std::string> HostState::host_text(const std::string& data_dir) const {
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    // The folder is part of the key because it appears in the text. Callers share the string, and
    // one they hold outlives its replacement.
    if (text_ && text_version_ == facts_version_ && text_dir_ == data_dir) return text_;
    version = facts_version_;
  }
  // Must run without the lock: host_json calls facts(), which takes the same non-recursive mutex.
  auto text = std::make_shared<const std::string>(
      host_json(data_dir).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::lock_guard lock(mu_);
  // Facts that changed meanwhile make their own text at the next request.
  if (version == facts_version_) {
    // Reached only if the version is still the one read before the text was made; otherwise this
    // caller gets its text but it isn't kept.
    text_ = text;
    text_dir_ = data_dir;
    text_version_ = version;
  }
  return text;
}

HostFacts HostState::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

std::optional<QemuInstall> HostState::install(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& in : facts_.installs) {
    // The first match wins if two builds share an id, and detected builds come before the user's.
    if (in.id == id) return in;
  }
  return std::nullopt;
}

nlohmann::json install_json(const QemuInstall& in) {
  nlohmann::json j = {{"id", in.id},           {"label", in.label}, {"path", in.path},
                      {"version", in.version}, {"ok", in.ok},       {"accels", in.accels},
                      {"archs", in.archs},     {"detected", in.detected}, {"tags", in.tags}};
  // The key is left out entirely when the build has no error.
  if (in.error) j["error"] = *in.error;
  return j;
}

nlohmann::json HostState::host_json(const std::string& data_dir) const {
  const HostFacts f = facts();
  nlohmann::json installs = nlohmann::json::array();
  // A set, so two KVM builds for x86_64 still list "i386" and "x86_64" once each, in sorted order.
  std::set<std::string> accelerated;
  // Stays false when builds were found but none of them works, so qemu_missing covers that case as
  // well.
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
  // Tested first to give the reason in `why`; the chain adds at most one KVM warning.
  if (f.kvm.verdict == KvmVerdict::Limited) {
    warnings.push_back("KVM is here, but it can't run ordinary virtual machines (" + f.kvm.why +
                       "), so they run in software emulation, which is much slower.");
  } else if (!f.kvm.usable()) {
    warnings.push_back(std::string(f.kvm.present() ? "/dev/kvm can't be used" : "KVM isn't available on this computer") +
                       ", so virtual machines run in software emulation, which is much slower. Add yourself to the kvm "
                       "group and sign in again.");
  }
  if (!f.ovmf) warnings.push_back("UEFI firmware isn't installed (Debian package ovmf).");
  if (!f.swtpm) warnings.push_back("TPM emulation isn't installed (Debian package swtpm).");
  std::error_code ec;
  // A failed read leaves the path empty, which reports the packaging as "source".
  const auto exe = fs::read_symlink("/proc/self/exe", ec).string();
  return {{"hostname", f.hostname},
          {"os", "linux"},
          {"arch", f.arch},
          {"cpus", f.cpus},
          {"memory_mib", f.memory_mib},
          {"version", cv::kVersion},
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
