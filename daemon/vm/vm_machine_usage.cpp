/*
 * Measures what a machine uses: CPU share, resident memory and space on disk. Each sample runs on
 * the machine's strand, reads the QEMU process's figures, stores them under mu_ and publishes a
 * usage change. Disk space needs a walk over files, so it is summed afresh only on every tenth
 * sample.
 */
#include "vm/vm_machine_live.hpp"

#include "vm/proc_usage.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace cvd {

namespace asio = boost::asio;
using Clock = MachineClock;

namespace {

// Counts allocated blocks, not file length: a sparse 20 GiB image with 2,048 blocks counts as 1
// MiB. A path that can't be examined counts as 0.
std::int64_t allocated_bytes(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  std::int64_t total = static_cast<std::int64_t>(st.st_blocks) * 512;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // An error while walking ends the loop, and the sum so far is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat s2{};
      if (::lstat(it->path().c_str(), &s2) == 0) total += static_cast<std::int64_t>(s2.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace

void VmMachine::refresh_disk_bytes() {
  const auto cfg = shared_config();
  std::int64_t total = 0;
  for (const auto& d : cv::json_array_member(*cfg, "disks")) {
    const std::string f = cv::json_text_or_empty(d, "file");
    if (!f.empty()) total += allocated_bytes(f);
  }
  total += allocated_bytes(folder_ + "/nvram.fd");
  total += allocated_bytes(folder_ + "/tpm");
  {
    std::lock_guard l(mu_);
    disk_bytes_ = total;
  }
  summary_changed();
}

void VmMachine::sample_usage() {
  auto self = shared_from_this();
  asio::post(strand_, [this, self] {
    if (!live_ || !live_->handshake_done || live_->detached) return;
    auto times = read_proc_times(live_->pid);
    auto rss = read_rss_mib(live_->pid);
    Clock::time_point now = Clock::now();
    {
      // This lock ends before refresh_disk_bytes(), which takes mu_ itself.
      std::lock_guard l(mu_);
      if (times) {
        // A share needs two readings, so the first sample only stores its ticks and time as the
        // base for the next.
        if (live_->last_ticks)
          live_->cpu_percent = cpu_percent(*live_->last_ticks, times->cpu_ticks, now - live_->last_sample);
        live_->last_ticks = times->cpu_ticks;
        live_->last_sample = now;
      }
      if (rss) live_->rss_mib = *rss;
    }
    if (++live_->usage_ticks % 10 == 0) refresh_disk_bytes();
    publish(kChangeUsage);
  });
}

}  // namespace cvd
