/*
 * Looks a program up by bare name: PATH's folders come first and the caller's extra ones after, so
 * an extra folder never shadows PATH.
 */
#include "core/find_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace cvd {

namespace {
bool is_executable_file(const std::string& p) {
  struct stat st{};
  // The regular-file test is needed because X_OK also holds for folders that can be entered.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& also) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::vector<std::string> dirs;
  // Without a PATH, the folders a shell searches.
  const char* path = std::getenv("PATH");
  std::stringstream parts(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    // An empty or relative entry would mean the working folder, so it is skipped.
    if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
  }
  dirs.insert(dirs.end(), also.begin(), also.end());
  for (const auto& d : dirs) {
    const std::string candidate = d + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace cvd
