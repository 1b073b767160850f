#pragma once
// Opening a file for reading whose name comes from outside the engine's own making (a
// request, a configuration, an export, a folder anyone may write to): open first, never
// waiting (O_NONBLOCK, so a FIFO or a device put in its place can't hold the thread),
// then look at what opened and refuse anything but a regular file (or a block device,
// where one may be). Nothing is read before that.

#include <sys/stat.h>

#include <string>

#include "engine/result.hpp"

namespace cvd {

enum class LastLink {
  Follow,  // a path the user chose: a symbolic link to the file is theirs to make
  Refuse,  // a name in a folder the engine treats as its own: a link there is refused
};
enum class FileKinds { Regular, RegularOrBlockDevice };

class OutsideFile {
 public:
  // Opens `path` read-only; the error says why not, in words for a message
  // ("it isn't a regular file", or the system's).
  static cv::Result<OutsideFile, std::string> open(const std::string& path, LastLink last = LastLink::Follow,
                                                   FileKinds kinds = FileKinds::Regular);
  OutsideFile(OutsideFile&& other) noexcept;
  OutsideFile& operator=(OutsideFile&& other) noexcept;
  OutsideFile(const OutsideFile&) = delete;
  OutsideFile& operator=(const OutsideFile&) = delete;
  ~OutsideFile();

  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }
  // A name of this very file that any process of this user may open (the magic link
  // /proc/<engine>/fd/<n>): a helper program given it opens what was checked here,
  // whatever has become of `path` since.
  std::string held_name() const;
  // Reads it whole: at most `limit` bytes (an error past that).
  cv::Result<std::string, std::string> read_all(std::size_t limit) const;

 private:
  OutsideFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  int fd_ = -1;
  struct stat st_ {};
};

}  // namespace cvd
