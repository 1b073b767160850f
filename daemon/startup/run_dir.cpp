/*
 * Creates the run directory if needed, then checks and tightens it through one open descriptor, so
 * the owner test and the mode change act on the same folder even if the path is replaced
 * meanwhile.
 */
#include "startup/run_dir.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "engine/records/run_folder.hpp"

namespace cvd {

cv::Result<std::filesystem::path, std::string> prepare_run_dir() {
  const std::filesystem::path dir = cv::run_folder_path();
  const std::string refusal = "run directory " + dir.string() + " is not private to this user";
  if (auto made = make_private_dirs(dir); !made.ok()) return cv::make_error(made.error());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cv::make_error(refusal);
  struct stat st{};
  const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
  // Keeps just the owner's bits, so 0750 becomes 0700.
  if (ours && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  if (!ours) return cv::make_error(refusal);
  return dir;
}

}  // namespace cvd
