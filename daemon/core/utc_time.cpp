/*
 * Formats through gmtime_r into buffers of its own, so concurrent calls share no result.
 */
#include "core/utc_time.hpp"

namespace cvd {

std::string iso8601_utc(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string iso8601_utc_now() { return iso8601_utc(std::time(nullptr)); }

}  // namespace cvd
