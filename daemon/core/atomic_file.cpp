/*
 * Writes files so that a reader sees either the old content or the new, reads whole files up to a
 * size limit, and creates private directory chains. Failures come back as text naming the path
 * concerned. Writing doesn't create the target's directory, so that must exist first.
 */
#include "core/atomic_file.hpp"

#include "core/outside_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace cvd {

namespace {
// Reads errno, so it has to run before any other call can change it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }
// Nothing the engine reads whole comes near this; a file that does isn't one of them.
constexpr std::size_t kReadLimit = 64u << 20;
}  // namespace

cv::Result<cv::Unit, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                                        unsigned mode) {
  // The temporary file sits beside the target because rename can't cross file systems.
  const std::filesystem::path tmp = target.string() + ".tmp." + std::to_string(getpid());
  ::unlink(tmp.c_str());  // a leftover of an earlier engine with our pid
  // O_EXCL makes the open fail if something has reappeared under this name, instead of writing
  // into it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return cv::make_error(errno_text("can't create " + tmp.string()));
  ::fchmod(fd, mode);  // the umask may have removed bits the caller wants
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from `done`.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built first because close and unlink may overwrite errno.
      const auto err = errno_text("can't write " + tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return cv::make_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const auto err = errno_text("can't write " + tmp.string());
    ::unlink(tmp.c_str());
    return cv::make_error(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const auto err = errno_text("can't replace " + target.string());
    ::unlink(tmp.c_str());
    return cv::make_error(err);
  }
  // Syncing the directory makes the rename itself durable. It is best effort, since the new
  // content is already in place.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return cv::Unit{};
}

cv::Result<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
  auto opened = OutsideFile::open(file.string());
  if (!opened.ok()) return cv::make_error("can't open " + file.string() + ": " + opened.error());
  auto text = opened.value().read_all(kReadLimit);
  if (!text.ok()) return cv::make_error("can't read " + file.string() + ": " + text.error());
  return std::move(text).value();
}

cv::Result<cv::Unit, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // Components that exist are accepted and keep their mode; only new ones get 0700.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return cv::make_error(errno_text("can't create " + so_far.string()));
    }
  }
  return cv::Unit{};
}

}  // namespace cvd
