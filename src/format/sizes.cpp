/*
 * Builds the size, duration and transfer texts from integer counts. The byte and MiB formatters
 * share one_decimal for fractions, and transfer_progress_text is put together from format_bytes
 * and format_duration, so a change to either shows in progress lines too.
 */
#include "format/sizes.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "format/labels.hpp"

namespace cv {
namespace {

// One decimal, correctly rounded from the exact binary value with exact halves
// to the even digit. to_chars, unlike printf, ignores the locale's decimal comma.
std::string one_decimal(double value) {
  // The longest value the callers pass, the largest int64 count of MiB turned into GiB, has 16
  // digits before the point, so 64 characters suffice.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 1);
  if (ec != std::errc{}) return std::string(kMissingValue);
  std::string text(buf.data(), end);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 1, '0');
  return text;
}

}  // namespace

std::string format_bytes(std::int64_t bytes) {
  if (bytes < 0) return std::string(kMissingValue);
  if (bytes < 1024) return decimal(bytes) + " bytes";
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  // Scaling by a power of two adds no rounding of its own. 1610612736 bytes become 1572864, then
  // 1536, then 1.5 with unit 2: "1.5 GiB". The loop's bound on unit keeps TiB as the last one,
  // however large the count.
  double value = static_cast<double>(bytes) * (1.0 / 1024.0);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value *= 1.0 / 1024.0;
    ++unit;
  }
  std::string text = one_decimal(value);
  text += ' ';
  text += kUnits[unit];
  return text;
}

std::string format_mib(std::int64_t mib) {
  if (mib < 0) return std::string(kMissingValue);
  if (mib < 1024) return decimal(mib) + " MiB";
  // Whole GiB stay in integers. 1025 MiB goes on to one_decimal, rounds to 1.0 and also reads "1
  // GiB".
  if (mib % 1024 == 0) return decimal(mib / 1024) + " GiB";
  return one_decimal(static_cast<double>(mib) * (1.0 / 1024.0)) + " GiB";
}

std::string format_duration(std::int64_t seconds) {
  const std::int64_t s = seconds < 0 ? 0 : seconds;
  // Only two units are shown and the rest is cut off: 90061 s is 1 day and 3661 s, so "1 d 1 h".
  if (s >= 86400) return decimal(s / 86400) + " d " + decimal(s % 86400 / 3600) + " h";
  if (s >= 3600) return decimal(s / 3600) + " h " + two_digits(s % 3600 / 60) + " min";
  if (s >= 60) return decimal(s / 60) + " min " + two_digits(s % 60) + " s";
  return decimal(s) + " s";
}

std::string transfer_progress_text(std::int64_t bytes_done, std::optional<std::int64_t> bytes_total,
                                   std::optional<std::int64_t> rate_bps) {
  static constexpr std::string_view kSeparator = " \u00B7 ";
  // An absent total and a total of 0 both count as unknown.
  const std::int64_t total = bytes_total.value_or(0);
  std::string text = format_bytes(bytes_done);
  if (total > 0) text += " of " + format_bytes(total);

  const std::int64_t rate = rate_bps.value_or(0);
  if (rate > 0) {
    text += kSeparator;
    text += format_bytes(rate) + "/s";
    // With a negative count done the remainder is unknown (and total - done
    // could overflow), so no time is shown; otherwise 0 <= total - done <= total.
    if (total > 0 && bytes_done >= 0 && total - bytes_done >= rate) {
      // At least one second's worth remains here, so the division gives 1 or more. With 4 MiB of
      // 10 MiB done at 1 MiB/s it gives "6 s left".
      text += kSeparator;
      text += format_duration((total - bytes_done) / rate) + " left";
    }
  }
  return text;
}

}  // namespace cv
