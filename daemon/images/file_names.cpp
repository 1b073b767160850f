/*
 * Checks names and URLs that come from outside and cuts a file name out of a URL. The functions
 * keep no state and touch no disk. url_file_name doesn't check what it returns, so its result must
 * still pass valid_download_name.
 */
#include "images/file_names.hpp"

#include <glib.h>

#include "http/request_target.hpp"

namespace cvd {

bool valid_download_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDownloadName || name.front() == '.') return false;
  // That name is a download's partial file: another download would take it for its own.
  if (name.ends_with(".partial")) return false;
  for (char ch : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || ch == '/' || ch == '\\') return false;
  }
  return true;
}

bool plain_file_name(std::string_view name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool is_http_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  const std::size_t host = url.find("://") + 3;
  if (host >= url.size() || url[host] == '/') return false;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> url_file_name(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t path = rest.find('/');
  if (path == std::string_view::npos) return std::nullopt;
  rest = rest.substr(path);
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  if (segment.empty()) return std::nullopt;
  auto decoded = percent_decode(segment);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace cvd
