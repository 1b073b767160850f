#pragma once
// Figures the benchmarks report for a run: the spread of a set of samples (min, median,
// max) and the machine's load average over the run, so a figure is read beside what
// else the machine was doing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace cvbench {

// `name`_min, `name`_median and `name`_max.
inline void add_spread(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  state.counters[name + "_min"] = samples.front();
  state.counters[name + "_median"] = median;
  state.counters[name + "_max"] = samples.back();
}

// The one-minute load average when made and when reported.
class LoadAverage {
 public:
  LoadAverage() : start_(now()) {}
  static double now() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
  }
  void report(benchmark::State& state) const {
    state.counters["load_start"] = start_;
    state.counters["load_end"] = now();
  }

 private:
  double start_;
};

}  // namespace cvbench
