#include "engine/client/reply_json.hpp"

#include <nlohmann/json.hpp>

namespace cv {
namespace {

constexpr int kMaxDepth = 127;

// Where nesting first goes past the limit, as "line L, column C", or empty.
std::string too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

}  // namespace

Result<nlohmann::json> parse_reply_json(std::string_view text) {
  if (const std::string at = too_deep_at(text); !at.empty())
    return make_error(EngineError{"parse error at " + at + ": recursion limit exceeded",
                                  std::nullopt, 0});
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return make_error(EngineError{std::move(what), std::nullopt, 0});
  }
}

}  // namespace cv
