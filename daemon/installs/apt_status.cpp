/*
 * Turns one line of apt's status output into a phase, a fraction and a text, or nothing when its
 * form doesn't fit.
 */
#include "installs/apt_status.hpp"

#include <algorithm>
#include <charconv>

namespace cvd {

std::optional<AptStatus> parse_apt_status(std::string_view line) {
  AptStatus status;
  if (line.rfind("pmstatus:", 0) == 0) {
    status.installing = true;
  } else if (line.rfind("dlstatus:", 0) != 0) {
    return std::nullopt;
  }
  // The package name never holds ':', but the text may: split at the first three.
  std::string_view rest = line.substr(9);
  // For "pmstatus:vim:50:a:b", c1 and c2 enclose 50, which gives the fraction 0.5, and the text is
  // "a:b".
  const auto c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = rest.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const std::string_view percent = rest.substr(c1 + 1, c2 - c1 - 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(percent.data(), percent.data() + percent.size(), value);
  // The whole field must be a number. value == value is false for NaN, which clamp would let
  // through.
  if (ec != std::errc() || end != percent.data() + percent.size() || !(value == value)) return std::nullopt;
  status.fraction = std::clamp(value / 100.0, 0.0, 1.0);
  status.text = std::string(rest.substr(c2 + 1));
  while (!status.text.empty() && (status.text.back() == '\r' || status.text.back() == ' ')) status.text.pop_back();
  return status;
}

}  // namespace cvd
