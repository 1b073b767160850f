/*
 * Guards the JSON parser with a cheap scan: the text is walked once to measure its nesting, and
 * only text within the limit is parsed. Both refusals, too deep or malformed, come back as a plain
 * message.
 */
#include "engine/records/bounded_json.hpp"

#include <nlohmann/json.hpp>

namespace cv {

std::optional<TextPosition> too_deep_at(std::string_view text, int max_levels) {
  int depth = 0;
  bool in_string = false, escaped = false;
  TextPosition at;
  for (const char c : text) {
    if (c == '\n') {
      // Column 0 here makes the first byte of the next line column 1.
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
    // Brackets inside strings are not nesting, and an escaped quote does not end the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_levels) return at;
    } else if (c == ']' || c == '}') {
      // Stray closers can take the depth below zero; the parser rejects such text afterwards.
      --depth;
    }
  }
  return std::nullopt;
}

Result<nlohmann::json, std::string> parse_bounded_json(std::string_view text) {
  if (const auto at = too_deep_at(text))
    return make_error("parse error at line " + std::to_string(at->line) + ", column " + std::to_string(at->column) +
                      ": recursion limit exceeded");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] " is for programmers.
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what.erase(0, close + 2);
    return make_error(std::move(what));
  }
}

}  // namespace cv
