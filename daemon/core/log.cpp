/*
 * Writes log entries to stderr, one line each with a UTC time. The whole line is built first,
 * without shared state, and the lock is held just for writing and flushing, so threads don't mix
 * their entries.
 */
#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace cvd {

namespace {
std::mutex g_log_mutex;

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void log_line(LogLevel level, std::string_view area, std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Only the part below a second: 1700000000123 ms gives 123.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form is needed, because this runs before the lock is taken.
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line;
  line.reserve(64 + text.size());
  line.append(stamp).append(" ").append(level_word(level)).append(" ");
  line.append(area).append(": ");
  // One line per entry: a stray line break in a message must not forge another entry.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed per entry, so that a line isn't left in a buffer if the engine is killed.
  std::fflush(stderr);
}

}  // namespace cvd
