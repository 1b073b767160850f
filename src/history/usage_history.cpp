/*
 * Keeps a short, time-ordered list of readings for each live machine and hands out copies of it.
 * The free functions turn a summary into a reading and pass it to one history per thread.
 * Recording also prunes, while reading filters again by age, since time may have passed since the
 * last record.
 */
#include "history/usage_history.hpp"

#include <algorithm>

#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"

namespace cv {

double cpu_share_percent(double cpu_percent, std::int64_t vcpus) {
  // Counts below one are taken as one, which avoids dividing by zero. 350 percent on 4 processors
  // gives 87.5; 250 on 2 gives 125, cut to 100.
  const double share = cpu_percent / static_cast<double>(std::max<std::int64_t>(vcpus, 1));
  return std::min(share, 100.0);
}

void UsageHistory::record(const std::string& id, bool live, std::optional<double> cpu,
                          std::optional<double> rss, Clock::time_point now) {
  if (!live) {
    series_.erase(id);
    return;
  }
  Series& s = series_[id];
  auto& list = s.samples;
  // A reading close behind the last one replaces it, so bursts of updates do not
  // crowd the window; a stamp from the future is replaced too.
  if (!list.empty() && (list.back().time > now || now - list.back().time < kReplaceInterval)) {
    list.pop_back();
  }
  list.push_back(HistorySample{cpu, rss, now});
  // A sample exactly 120 seconds old stays, in line with the test in samples().
  while (!list.empty() && list.front().time <= now && now - list.front().time > kWindow) {
    list.pop_front();
  }
  // A sample stamped after now stays and would stop the loop above; only then is
  // the whole list swept.
  if (!list.empty() && list.front().time > now) {
    std::erase_if(list, [&](const HistorySample& x) {
      return x.time <= now && now - x.time > kWindow;
    });
  }
  while (list.size() > kCap) list.pop_front();
  // The counter is shared by all machines and starts at 1, so a machine forgotten and recorded
  // again gets a new number, and 0 remains free for "no history".
  s.revision = ++next_revision_;
}

std::vector<HistorySample> UsageHistory::samples(const std::string& id,
                                                 Clock::time_point now) const {
  std::vector<HistorySample> out;
  auto it = series_.find(id);
  if (it == series_.end()) return out;
  out.reserve(it->second.samples.size());
  for (const auto& x : it->second.samples) {
    if (x.time > now || now - x.time <= kWindow) out.push_back(x);
  }
  return out;
}

void UsageHistory::forget(const std::string& id) { series_.erase(id); }

std::uint64_t UsageHistory::revision(const std::string& id) const {
  auto it = series_.find(id);
  return it == series_.end() ? 0 : it->second.revision;
}

namespace {
UsageHistory& history() {
  // Each thread gets its own history; a call from another thread would not see these readings.
  thread_local UsageHistory h;
  return h;
}
}  // namespace

void record_history_sample(const VmSummary& summary) { record_history_sample_at(summary, UsageHistory::Clock::now()); }

void record_history_sample_at(const VmSummary& summary, UsageHistory::Clock::time_point when) {
  std::optional<double> cpu;
  // A missing reading stays empty rather than becoming zero.
  if (summary.cpu_percent) cpu = cpu_share_percent(*summary.cpu_percent, summary.vcpus);
  std::optional<double> rss;
  if (summary.rss_mib) rss = static_cast<double>(*summary.rss_mib);
  history().record(summary.id, summary.state.is_live(), cpu, rss, when);
}

std::vector<HistorySample> history_samples(const std::string& id) {
  return history().samples(id, UsageHistory::Clock::now());
}

void forget_history(const std::string& id) { history().forget(id); }

std::uint64_t history_revision(const std::string& id) { return history().revision(id); }

}  // namespace cv
