#pragma once
// Times as the engine writes them in configurations, exports, snapshots and
// machine logs: ISO 8601 in UTC to the second, "2024-05-01T09:30:00Z". Any thread.

#include <ctime>
#include <string>

namespace cvd {

std::string iso8601_utc(std::time_t when);
std::string iso8601_utc_now();

}  // namespace cvd
