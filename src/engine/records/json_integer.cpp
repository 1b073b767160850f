/*
 * Turns a JSON number into a signed 64-bit integer without overflow, clamping at the limits.
 */
#include "engine/records/json_integer.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace cv {

std::int64_t saturating_integer(double value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Must come first: NaN fails both range checks and would reach the cast, which is undefined for
  // it.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

std::int64_t json_integer(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Tested before the signed case, because is_number_integer also accepts unsigned values;
  // 9223372036854775808 becomes 9223372036854775807 here instead of wrapping negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return saturating_integer(value.get<double>());
  return 0;
}

}  // namespace cv
