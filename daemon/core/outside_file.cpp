/*
 * Opens first and checks afterwards on the descriptor itself, so the verdict is about the file
 * that was opened and not about what the path names later. A successful open gives the descriptor
 * to an object that is its sole owner: a move passes it on, the destructor closes it. Reads name
 * their own offsets, so they don't depend on the descriptor's position.
 */
#include "core/outside_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cvd {

cv::Result<OutsideFile, std::string> OutsideFile::open(const std::string& path, LastLink last, FileKinds kinds) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (last == LastLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return cv::make_error(std::string(errno == ELOOP ? "it is a link" : std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return cv::make_error(why);
  }
  const bool kind_ok = S_ISREG(st.st_mode) || (kinds == FileKinds::RegularOrBlockDevice && S_ISBLK(st.st_mode));
  if (!kind_ok) {
    ::close(fd);
    return cv::make_error(std::string("it isn't a regular file"));
  }
  return OutsideFile(fd, st);
}

OutsideFile::OutsideFile(OutsideFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }

OutsideFile& OutsideFile::operator=(OutsideFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    st_ = other.st_;
    other.fd_ = -1;
  }
  return *this;
}

OutsideFile::~OutsideFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OutsideFile::held_name() const {
  // The engine's own pid: /proc/self would mean the helper once the helper opens it.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

cv::Result<std::string, std::string> OutsideFile::read_all(std::size_t limit) const {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cv::make_error(std::string(std::strerror(errno)));
    if (n == 0) break;
    // Counts bytes really read, not st_size, so a file that grows meanwhile still stops here.
    if (text.size() + static_cast<std::size_t>(n) > limit) return cv::make_error(std::string("it is too large"));
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace cvd
