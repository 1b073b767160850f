#pragma once
// "ok" or the reading error's text: one comparable string per reading.

#include <string>

#include "engine/records/read_error.hpp"

namespace cv::test {

// One row of a reading table: what it shows, the text read, and "ok" or the
// expected error text.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

template <typename T>
std::string outcome(const ReadResult<T>& read) {
  return read.ok() ? std::string("ok") : read.error().message;
}

// The text of an error without its " at line L column C" ending.
template <typename T>
std::string error_text(const ReadResult<T>& read) {
  if (read.ok()) return "ok";
  const std::string& m = read.error().message;
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

}  // namespace cv::test

#include <nlohmann/json.hpp>

namespace cv::test {

// Reads one text on both roads; the value road first parses it into a
// generic value. Gives the two error texts without positions ("ok" on success).
template <typename FromText, typename FromValue>
std::pair<std::string, std::string> both_roads(const std::string& text, FromText from_text,
                                               FromValue from_value) {
  return {error_text(from_text(text)), error_text(from_value(nlohmann::json::parse(text)))};
}

// An expected outcome for both roads: one text, or "text road|value road"
// where the two differ.
inline std::pair<std::string, std::string> per_road(const std::string& expected) {
  auto bar = expected.find('|');
  if (bar == std::string::npos) return {expected, expected};
  return {expected.substr(0, bar), expected.substr(bar + 1)};
}

}  // namespace cv::test
