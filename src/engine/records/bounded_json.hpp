#pragma once
// JSON text from outside read into a generic value, refused when it opens more arrays
// and objects at once than the application's readers accept. The depth is found by a
// scan first: the library's copies and writers recurse, so a text nested millions deep
// must never become a value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/result.hpp"

namespace cv {

inline constexpr int kJsonMaxLevels = 127;

struct TextPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 1, in bytes
};

// Where the text first opens more than `max_levels` arrays and objects at once.
std::optional<TextPosition> too_deep_at(std::string_view text, int max_levels = kJsonMaxLevels);

// The value, or the reader's message without the library's tag ("syntax error while
// parsing value - ...; last read: ...", "parse error at line 1, column 130: recursion
// limit exceeded" past the limit).
Result<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}  // namespace cv
