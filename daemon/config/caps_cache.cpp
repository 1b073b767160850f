/*
 * Learns what a QEMU build offers by running its help listings, and keeps the answer in memory by
 * program path and in a JSON file that outlives the process. Both are tied to the program's size
 * and modification time, so a replaced build is asked again. A lookup tries memory, then the file,
 * then QEMU itself. Firmware is added after the file is written, because it can change while the
 * build stays the same.
 */
#include "config/caps_cache.hpp"

#include "config/qemu_caps.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "host/host_state.hpp"
#include "core/child_process.hpp"
#include "config/firmware_descriptors.hpp"
#include "core/text_tail.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace cvd {

using nlohmann::json;

namespace {
constexpr auto kListingTimeout = std::chrono::seconds(10);

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The descriptor folders change when OVMF is installed or removed; their mtimes
// tell, without reading every file on each request.
std::string firmware_stamp() {
  // A folder that stat can't reach counts as "-": with the second of two missing, the stamp reads
  // like "1500000000;-;", and creating that folder later changes it.
  std::string stamp;
  for (const auto& dir : firmware_descriptor_dirs()) {
    struct stat st{};
    stamp += ::stat(dir.c_str(), &st) == 0 ? std::to_string(mtime_ns(st)) : "-";
    stamp += ';';
  }
  return stamp;
}

cv::Result<std::string, std::string> listing(const std::string& program, const char* what) {
  ChildOptions options;
  options.timeout = kListingTimeout;
  ChildResult r = run_child({program, what, "help"}, options);
  if (!r.started) return cv::make_error("It didn't start: " + r.error + ".");
  if (r.timed_out) return cv::make_error(std::string("It didn't answer ") + what + " help in time.");
  if (r.exit_code != 0) {
    std::string line = sanitize_line(r.last_line());
    return cv::make_error(line.empty() ? "It ended with status " + std::to_string(r.exit_code) + "." : line);
  }
  return r.out;
}

// The first listing that fails ends the whole query, so a partial answer is never cached.
cv::Result<json, std::string> ask_qemu(const std::string& program) {
  auto machines = listing(program, "-machine");
  if (!machines.ok()) return cv::make_error(machines.error());
  auto cpus = listing(program, "-cpu");
  if (!cpus.ok()) return cv::make_error(cpus.error());
  auto devices = listing(program, "-device");
  if (!devices.ok()) return cv::make_error(devices.error());
  auto displays = listing(program, "-display");
  if (!displays.ok()) return cv::make_error(displays.error());
  return json{{"machines", parse_machine_help(machines.value())},
              {"cpus", parse_cpu_help(cpus.value())},
              {"devices", parse_device_help(devices.value())},
              {"displays", parse_display_help(displays.value())}};
}
}  // namespace

CapsCache::CapsCache(std::filesystem::path cache_dir) : dir_(std::move(cache_dir)) {}

std::optional<CapsCache::Key> CapsCache::key_of(const QemuInstall& install) const {
  struct stat st{};
  if (::stat(install.path.c_str(), &st) != 0) return std::nullopt;
  return Key{static_cast<std::int64_t>(st.st_size), mtime_ns(st)};
}

// Never starts QEMU. Null means a missing program as well as an absent or outdated slot.
std::shared_ptr<const CapsEntry> CapsCache::peek(const QemuInstall& install) {
  auto key = key_of(install);
  if (!key) return nullptr;
  const std::string stamp = firmware_stamp();
  std::lock_guard l(mu_);
  auto it = slots_.find(install.path);
  if (it != slots_.end() && it->second.key == *key && it->second.firmware_stamp == stamp) return it->second.entry;
  return nullptr;
}

cv::Result<std::shared_ptr<const CapsEntry>, std::string> CapsCache::get(const QemuInstall& install) {
  if (auto cached = peek(install)) return cached;
  auto found = key_of(install);
  if (!found) return cv::make_error(std::string("Its program is gone."));
  const Key key = *found;
  // Taken before the descriptors are read: if a folder changes in between, the slot holds the
  // older stamp and the next peek misses instead of serving stale firmware.
  const std::string stamp = firmware_stamp();

  // Held through the whole probe, which may take four listings of up to 10 seconds each. mu_ is
  // locked only around slot access, so peek doesn't wait for QEMU.
  std::lock_guard probing(probe_mu_);
  // The probe this one waited for may have been of the same build.
  if (auto cached = peek(install)) return cached;
  const std::filesystem::path file =
      dir_ / (sha256_hex(install.path + "\n" + std::to_string(key.mtime_ns) + "\n" + std::to_string(key.size)) + ".json");
  json caps;
  // With exceptions off, a broken file parses to a discarded value, which is no object, so QEMU is
  // asked as if the file were missing.
  if (auto text = read_whole_file(file); text.ok()) caps = json::parse(text.value(), nullptr, false);
  if (!caps.is_object() || !caps.contains("machines")) {
    auto asked = ask_qemu(install.path);
    if (!asked.ok()) return cv::make_error(asked.error());
    caps = std::move(asked.value());
    if (auto made = make_private_dirs(dir_); made.ok()) {
      // QEMU's help texts are a program's output: a byte that is no UTF-8 is replaced, not thrown.
      if (auto w = write_file_atomically(file, caps.dump(-1, ' ', false, json::error_handler_t::replace)); !w.ok())
        log_warn("caps", w.error());
    }
  }
  std::string arch = install.archs.empty() ? "x86_64" : install.archs.front();
  caps["firmware"] = firmware_json(read_firmware_descriptors(firmware_descriptor_dirs(), arch));
  auto entry = std::make_shared<CapsEntry>();
  // Must come before the move below, which empties caps.
  entry->names = std::make_shared<const ArgvCaps>(caps_names(caps));
  entry->caps = std::move(caps);
  std::lock_guard l(mu_);
  slots_[install.path] = Slot{key, stamp, entry};
  return std::shared_ptr<const CapsEntry>(entry);
}

}  // namespace cvd
