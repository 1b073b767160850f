/*
 * Turns a raw request-target into decoded path segments and a query map, or into the fault that
 * stopped it. parse_request_target() cuts at the first '?', lets split() break up each half, and
 * only then runs the pieces through percent_decode(). The first fault met ends the parse, and no
 * partial result is returned.
 */
#include "http/request_target.hpp"

namespace cvd {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts and returns at least one: "a//b" gives "a", "", "b". The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}
}  // namespace

const char* target_fault_text(TargetFault fault) {
  return fault == TargetFault::RepeatedQuery ? "That address gives a query member more than once."
                                             : "That address has a bad percent escape.";
}

cv::Result<std::string, TargetFault> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes and
    // gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return cv::make_error(TargetFault::BadEscape);
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return cv::make_error(TargetFault::BadEscape);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

cv::Result<ParsedTarget, TargetFault> parse_request_target(std::string_view target) {
  const auto qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  if (path.empty() || path.front() != '/') return cv::make_error(TargetFault::NoSuchAddress);

  ParsedTarget parsed;
  for (std::string_view raw : split(path.substr(1), '/')) {
    auto seg = percent_decode(raw);
    if (!seg.ok()) return cv::make_error(seg.error());
    const std::string& s = seg.value();
    // Checked after decoding, so "%2e%2e" and "%00" are caught too. A bare "/" or a trailing slash
    // leaves an empty segment and ends here.
    if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos) {
      return cv::make_error(TargetFault::NoSuchAddress);
    }
    parsed.segments.push_back(std::move(seg).value());
  }
  if (!query.empty()) {
    for (std::string_view member : split(query, '&')) {
      if (member.empty()) continue;
      const auto eq = member.find('=');
      auto key = percent_decode(member.substr(0, eq));
      // Only the first '=' separates: "a=b=c" gives "b=c", and a lone "a" gives an empty value.
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : member.substr(eq + 1));
      if (!key.ok() || !value.ok()) return cv::make_error(TargetFault::BadEscape);
      // emplace keeps the first value and reports the clash. Keys are compared decoded, so
      // "a=1&%61=2" counts as repeated.
      if (!parsed.query.emplace(std::move(key).value(), std::move(value).value()).second)
        return cv::make_error(TargetFault::RepeatedQuery);
    }
  }
  return parsed;
}

}  // namespace cvd
