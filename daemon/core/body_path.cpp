#include "core/body_path.hpp"

#include <algorithm>
#include <cstdlib>

namespace cvd {

namespace {
constexpr std::size_t kMaxPath = 4096;
}

std::optional<std::string> body_path(const std::string& sent) {
  std::string path = sent;
  if (path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath) return std::nullopt;
  const bool control = std::any_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) return std::nullopt;
  return path;
}

}  // namespace cvd
