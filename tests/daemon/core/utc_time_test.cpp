// The one ISO 8601 form the engine writes its times in.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/utc_time.hpp"

namespace cvd {
namespace {

TEST(UtcTime, SecondsAsIso8601InUtc) {
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // a leap day
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},  // the last second four digits of year hold
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.when), c.text) << c.when;
}

TEST(UtcTime, NowIsTheClockInThatForm) {
  const std::time_t before = std::time(nullptr);
  const std::string now = iso8601_utc_now();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  // The form sorts as the times do.
  EXPECT_GE(now, iso8601_utc(before));
  EXPECT_LE(now, iso8601_utc(after));
}

}  // namespace
}  // namespace cvd
