/*
 * Screens path text from requests: body_path() judges the text alone, body_folder() adds a look at
 * the disk, and real_path() resolves links apart from both, so accepted text may still hold ".."
 * or name nothing.
 */
#include "core/body_path.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace cvd {

namespace {
constexpr std::size_t kMaxPath = 4096;
}

std::optional<std::string> body_path(std::string_view raw) {
  std::string path(raw);
  if (raw.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    // The slash stays: with HOME=/home/u, "~/a" becomes "/home/u/a", while "~" or "~bob/a" stays
    // as it is and fails the check below.
    path = std::string(home) + std::string(raw.substr(1));
  }
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath) return std::nullopt;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return path;
}

std::optional<std::string> body_folder(std::string_view raw) {
  auto path = body_path(raw);
  struct stat st{};
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace cvd
