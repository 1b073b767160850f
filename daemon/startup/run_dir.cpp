#include "startup/run_dir.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.hpp"

namespace cvd {

namespace {
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

std::filesystem::path choose_run_dir() {
  namespace fs = std::filesystem;
  if (const char* v = env_value("CORRIVAN_RUN_DIR")) return fs::path(v);
  if (const char* xdg = env_value("XDG_RUNTIME_DIR")) {
    if (const char* flatpak = env_value("FLATPAK_ID")) return fs::path(xdg) / "app" / flatpak;
    return fs::path(xdg) / "corrivan";
  }
  if (const char* home = env_value("HOME")) return fs::path(home) / ".local" / "state" / "corrivan";
  const char* tmp = env_value("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "corrivan";
}

cv::Result<std::filesystem::path, std::string> prepare_run_dir() {
  const auto dir = choose_run_dir();
  const std::string refusal = "run directory " + dir.string() + " is not private to this user";
  if (auto made = make_private_dirs(dir); !made.ok()) return cv::make_error(made.error());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cv::make_error(refusal);
  struct stat st{};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
  if (ours && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  if (!ours) return cv::make_error(refusal);
  return dir;
}

}  // namespace cvd
