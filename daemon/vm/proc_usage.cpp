/*
 * Turns text from /proc into processor times, memory use, age and command lines. The parsers take
 * text and the readers pair them with a file, so parsing can be run on sample strings. A file that
 * can't be opened or a field that can't be parsed comes back as nullopt.
 */
#include "vm/proc_usage.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace cvd {
namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file gives an empty string, not nullopt: str() works even though inserting nothing
  // sets the stream's failbit.
  return s.str();
}

}  // namespace

std::optional<ProcTimes> parse_proc_stat(const std::string& text) {
  // The last parenthesis ends the name even when the name holds one itself, as in "7 (a) b) S 1".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  // After the name: field 3 (state) onwards.
  std::string field;
  ProcTimes t;
  std::uint64_t utime = 0, stime = 0;
  // Counts from 3 because the stream starts at the state, which keeps `n` equal to the kernel's
  // field number.
  for (int n = 3; n <= 22; ++n) {
    if (!(rest >> field)) return std::nullopt;
    try {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
      if (n == 22) t.start_ticks = std::stoull(field);
    } catch (...) {
      return std::nullopt;
    }
  }
  t.cpu_ticks = utime + stime;
  return t;
}

std::optional<std::int64_t> parse_vm_rss_kib(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A process without this line, such as a kernel thread, ends in nullopt.
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream v(line.substr(6));
    std::int64_t kib = 0;
    if (v >> kib) return kib;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcTimes> read_proc_times(int pid) {
  auto s = slurp("/proc/" + std::to_string(pid) + "/stat");
  return s ? parse_proc_stat(*s) : std::nullopt;
}

std::optional<std::int64_t> read_rss_mib(int pid) {
  auto s = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!s) return std::nullopt;
  auto kib = parse_vm_rss_kib(*s);
  if (!kib) return std::nullopt;
  // Rounds down: 2047 KiB gives 1.
  return *kib / 1024;
}

std::optional<std::int64_t> process_age_s(int pid) {
  auto t = read_proc_times(pid);
  auto up = slurp("/proc/uptime");
  if (!t || !up) return std::nullopt;
  double uptime = std::strtod(up->c_str(), nullptr);
  double started = static_cast<double>(t->start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  // With 100 ticks a second, a start at tick 5000 is 50 s after boot; at uptime 80.5 the age is
  // 30.5, returned as 30.
  double age = uptime - started;
  return age < 0 ? 0 : static_cast<std::int64_t>(age);
}

std::optional<std::string> read_cmdline(int pid) {
  return slurp("/proc/" + std::to_string(pid) + "/cmdline");
}

double cpu_percent(std::uint64_t before, std::uint64_t after, std::chrono::nanoseconds elapsed) {
  // Also keeps the unsigned subtraction from wrapping and the division from meeting zero.
  if (after < before || elapsed.count() <= 0) return 0.0;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // 50 ticks over 2 s at 100 ticks a second is 25.0; several busy threads can pass 100.
  double pct = 100.0 * static_cast<double>(after - before) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds);
  return std::round(pct * 10.0) / 10.0;
}

}  // namespace cvd
