#pragma once
// The lenient integer rule for numbers read out of generic JSON values (host
// facts, a machine's configuration): integers as they are, unsigned ones beyond
// the signed range saturated, fractions truncated toward zero with saturation,
// NaN and anything that is not a number 0.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace cv {

std::int64_t json_integer(const nlohmann::json& value);

// A floating-point value as a signed 64-bit integer by the same rule.
std::int64_t saturating_integer(double value);

}  // namespace cv
