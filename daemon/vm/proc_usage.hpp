#pragma once
// Processor and memory use of a process, from /proc.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cvd {

struct ProcTimes {
  std::uint64_t cpu_ticks = 0;   // utime + stime
  std::uint64_t start_ticks = 0; // start time after boot, in clock ticks
};

// Fields 14, 15 and 22 of /proc/<pid>/stat (the name in parentheses may hold spaces).
std::optional<ProcTimes> parse_proc_stat(const std::string& stat_text);
// VmRSS of /proc/<pid>/status, in KiB.
std::optional<std::int64_t> parse_vm_rss_kib(const std::string& status_text);

std::optional<ProcTimes> read_proc_times(int pid);
std::optional<std::int64_t> read_rss_mib(int pid);
// Seconds the process has run, from its start time and the system's uptime.
std::optional<std::int64_t> process_age_s(int pid);
// The NUL-separated command line of a live process.
std::optional<std::string> read_cmdline(int pid);

// cpu_percent between two samples, rounded to one decimal.
double cpu_percent(std::uint64_t ticks_before, std::uint64_t ticks_after, std::chrono::nanoseconds elapsed);

}  // namespace cvd
