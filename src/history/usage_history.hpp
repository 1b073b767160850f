#pragma once
// In-memory processor and resident-memory readings of every live machine over the
// last two minutes, for the Overview charts and the library tiles' sparklines.
// Main thread only; nothing is saved.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv {

struct VmSummary;

struct HistorySample {
  std::optional<double> cpu;  // percent per virtual processor, capped at 100
  std::optional<double> rss;  // resident memory, MiB
  std::chrono::steady_clock::time_point time;
};

// Processor use per virtual processor: cpu_percent / max(vcpus, 1), capped at 100.
double cpu_share_percent(double cpu_percent, std::int64_t vcpus);

// The history itself, with the clock handed in so its rules can be checked exactly.
class UsageHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kReplaceInterval = std::chrono::milliseconds(800);
  static constexpr Clock::duration kWindow = std::chrono::seconds(120);
  static constexpr std::size_t kCap = 240;

  // Records one reading for a live machine; a machine that is not live is forgotten.
  void record(const std::string& id, bool live, std::optional<double> cpu,
              std::optional<double> rss, Clock::time_point now);
  // Copy of the samples at most 120 s old (or stamped after now), oldest first.
  std::vector<HistorySample> samples(const std::string& id, Clock::time_point now) const;
  void forget(const std::string& id);
  // Changes every time a sample of the machine is recorded; 0 for no history.
  // Lets a tile redraw its sparkline only when a new reading arrived.
  std::uint64_t revision(const std::string& id) const;

 private:
  struct Series {
    std::deque<HistorySample> samples;
    std::uint64_t revision = 0;
  };
  std::map<std::string, Series> series_;
  std::uint64_t next_revision_ = 0;
};

// The process's history (thread-local to the main thread).
void record_history_sample(const VmSummary& summary);
// As recorded at `when` (benchmarks fill two minutes of readings at once).
void record_history_sample_at(const VmSummary& summary, UsageHistory::Clock::time_point when);
std::vector<HistorySample> history_samples(const std::string& id);
void forget_history(const std::string& id);
std::uint64_t history_revision(const std::string& id);

}  // namespace cv
