/*
 * Pins the text made from byte counts, MiB amounts, durations and transfer progress. The progress
 * tests build on the others, since their expected strings join byte sizes, a rate and a remaining
 * duration. The tables concentrate on unit boundaries, rounding ties, and the limits of a signed
 * 64-bit count, where careless arithmetic would overflow.
 */
#include "format/sizes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

struct IntCase {
  const char* name;
  std::int64_t in;
  std::string want;
};

TEST(FormatBytes, ChoosesUnitAndRoundsToOneDecimal) {
  // The unit is picked from the raw count, then the quotient is rounded to one decimal and a
  // trailing .0 is dropped. 1280 / 1024 is 1.25, a tie that goes to the even digit, 1.2; 1792 /
  // 1024 is 1.75 and goes to 1.8. 1048575 is still below one MiB, so it stays in KiB although it
  // rounds to 1024.
  const std::vector<IntCase> cases = {
      {"zero", 0, "0 bytes"},
      {"one has no singular", 1, "1 bytes"},
      {"largest byte count", 1023, "1023 bytes"},
      {"one KiB", 1024, "1 KiB"},
      {"exact half rounds to even (down)", 1280, "1.2 KiB"},
      {"exact half rounds to even (up)", 1792, "1.8 KiB"},
      {"one and a half", 1536, "1.5 KiB"},
      {"unit chosen before rounding", 1048575, "1024 KiB"},
      {"one MiB", kMiB, "1 MiB"},
      {"one GiB", kGiB, "1 GiB"},
      {"one TiB", 1024 * kGiB, "1 TiB"},
      {"no unit above TiB", 1024 * 1024 * kGiB, "1024 TiB"},
      {"largest count stays in TiB", kMax, "8388608 TiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cv::format_bytes(c.in), c.want);
  }
}

TEST(FormatBytes, NegativeCountShowsMissingValue) {
  // The minimum is included because negating it overflows a signed 64-bit integer.
  for (std::int64_t n : {std::int64_t{-1}, std::int64_t{-1024}, kMin}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(cv::format_bytes(n), "\u2014");
  }
}

TEST(FormatMib, MiBBelowOneGiBElseGiB) {
  // The input is already in MiB, so 1024 is one GiB. The largest amount is just under 2^63, and
  // dividing by 2^10 gives 2^53 after rounding.
  const std::vector<IntCase> cases = {
      {"zero", 0, "0 MiB"},
      {"largest MiB amount", 1023, "1023 MiB"},
      {"whole GiB", 1024, "1 GiB"},
      {"rounds to whole: no decimal", 1025, "1 GiB"},
      {"one and a half", 1536, "1.5 GiB"},
      {"rounds up to whole", 2047, "2 GiB"},
      {"exact half to even", 4352, "4.2 GiB"},
      {"no unit above GiB", 1048576, "1024 GiB"},
      {"largest amount", kMax, "9007199254740992 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cv::format_mib(c.in), c.want);
  }
  EXPECT_EQ(cv::format_mib(-1), "\u2014");
  EXPECT_EQ(cv::format_mib(kMin), "\u2014");
}

TEST(FormatDuration, PicksTheTwoLargestUnits) {
  // Smaller units are cut off, not rounded: 86399 seconds stays at 23 h 59 min and loses its 59
  // seconds. The second unit has two digits after minutes or hours, but hours after days are
  // unpadded.
  const std::vector<IntCase> cases = {
      {"negative counts as zero", -5, "0 s"},
      {"most negative", kMin, "0 s"},
      {"seconds", 59, "59 s"},
      {"one minute pads seconds", 60, "1 min 00 s"},
      {"last minute form", 3599, "59 min 59 s"},
      {"one hour pads minutes", 3600, "1 h 00 min"},
      {"last hour form", 86399, "23 h 59 min"},
      {"one day, hours unpadded", 86400, "1 d 0 h"},
      {"day hour minute second", 86400 + 3600 + 60 + 1, "1 d 1 h"},
      {"largest count", kMax, "106751991167300 d 15 h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cv::format_duration(c.in), c.want);
  }
}

struct ProgressCase {
  const char* name;
  std::int64_t done;
  // Absent means the total is not known; the cases expect zero or negative to read the same way.
  // The rate follows that rule too.
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> rate;
  std::string want;
};

void expect_progress(const std::vector<ProgressCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cv::transfer_progress_text(c.done, c.total, c.rate), c.want);
  }
}

TEST(TransferProgressText, JoinsTheKnownPieces) {
  // Time left is (total - done) / rate in whole seconds: 524 MiB at 10 MiB/s is 52.4, shown as 52
  // s. With 1 MiB left the quotient is 0 and the piece is omitted, while exactly 10 MiB left gives
  // 1 s. It is also omitted when done exceeds the total.
  const std::vector<ProgressCase> cases = {
      {"done, total, rate and time", 500 * kMiB, kGiB, 10 * kMiB,
       "500 MiB of 1 GiB \u00B7 10 MiB/s \u00B7 52 s left"},
      {"no total", 500 * kMiB, std::nullopt, 10 * kMiB, "500 MiB \u00B7 10 MiB/s"},
      {"zero rate", 500 * kMiB, kGiB, 0, "500 MiB of 1 GiB"},
      {"no rate", 500 * kMiB, kGiB, std::nullopt, "500 MiB of 1 GiB"},
      {"less than one rate left", kGiB - kMiB, kGiB, 10 * kMiB, "1023 MiB of 1 GiB \u00B7 10 MiB/s"},
      {"exactly one rate left", kGiB - 10 * kMiB, kGiB, 10 * kMiB,
       "1014 MiB of 1 GiB \u00B7 10 MiB/s \u00B7 1 s left"},
      {"zero total is no total", 100, 0, 10, "100 bytes \u00B7 10 bytes/s"},
      {"negative total is no total", 100, -5, 10, "100 bytes \u00B7 10 bytes/s"},
      {"negative rate is no rate", 100, 1000, -10, "100 bytes of 1000 bytes"},
      {"done past total", 2 * kGiB, kGiB, kMiB, "2 GiB of 1 GiB \u00B7 1 MiB/s"},
  };
  expect_progress(cases);
}

TEST(TransferProgressText, EngineExtremesNeitherOverflowNorShowNonsense) {
  // A negative done shows as an em dash and suppresses the time left, yet the total and rate still
  // appear. From zero, the subtraction is exact even at the largest total, and dividing that by an
  // equal rate gives 1 s.
  const std::vector<ProgressCase> cases = {
      // total - done would overflow here; the remaining time is unknown.
      {"most negative done", kMin, kMax, 1, "\u2014 of 8388608 TiB \u00B7 1 bytes/s"},
      {"negative done", -1, 1000, 10, "\u2014 of 1000 bytes \u00B7 10 bytes/s"},
      {"largest total from zero at one byte a second", 0, kMax, 1,
       "0 bytes of 8388608 TiB \u00B7 1 bytes/s \u00B7 106751991167300 d 15 h left"},
      {"largest rate", 0, kMax, kMax, "0 bytes of 8388608 TiB \u00B7 8388608 TiB/s \u00B7 1 s left"},
  };
  expect_progress(cases);
}

}  // namespace
