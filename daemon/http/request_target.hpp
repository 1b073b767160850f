#pragma once
// Splitting a raw request-target: at `?`, the leading `/` dropped, split on `/`, and
// only then each segment percent-decoded, so `a%2Fb` stays one segment "a/b".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result.hpp"

namespace cvd {

enum class TargetFault {
  BadEscape,      // 400
  NoSuchAddress,  // 404: not starting with '/', or an empty, ".", ".." or NUL-holding segment
  RepeatedQuery,  // 400: a query member given twice (which one counts would be a guess)
};

// The error text of a fault that answers 400.
const char* target_fault_text(TargetFault fault);

struct ParsedTarget {
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;
};

cv::Result<std::string, TargetFault> percent_decode(std::string_view text);
cv::Result<ParsedTarget, TargetFault> parse_request_target(std::string_view target);

}  // namespace cvd
