#pragma once
// apt's status lines (APT::Status-Fd): "pmstatus:<package>:<percent>:<text>" while
// packages are unpacked and set up, "dlstatus:<n>:<percent>:<text>" while downloading.

#include <optional>
#include <string>
#include <string_view>

namespace cvd {

struct AptStatus {
  bool installing = false;  // pmstatus (else dlstatus)
  double fraction = 0;      // 0.0-1.0
  std::string text;
};

// The status in `line`, or nothing when it is any other output.
std::optional<AptStatus> parse_apt_status(std::string_view line);

}  // namespace cvd
