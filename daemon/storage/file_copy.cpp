/*
 * Copies files and folders to names that must not exist yet, and moves single files. copy_file_new
 * does the reading and writing: copy_tree_new calls it for each regular file, and move_file falls
 * back on it when a rename can't cross filesystems. Failure is a false result with the reason in
 * `*error`, which is empty when the copy was cancelled. A failed file copy removes its own target,
 * but a failed tree copy leaves what it had made to the caller.
 */
#include "storage/file_copy.hpp"

#include "core/outside_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvd {

namespace fs = std::filesystem;

bool copy_file_new(const std::string& from, const std::string& to, unsigned mode, std::string* error,
                   const std::function<bool()>& cancelled) {
  auto source = OutsideFile::open(from, LastLink::Refuse);
  if (!source.ok()) {
    *error = "Couldn't read " + from + ": " + source.error() + ".";
    return false;
  }
  const int in = source.value().fd();
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    *error = "Couldn't make " + to + ": " + std::strerror(errno) + ".";
    return false;
  }
  ::fchmod(out, mode);  // the engine's umask would take bits away
  // The block of 1 MiB also sets how often `cancelled` is asked.
  std::vector<char> buf(1 << 20);
  bool ok = true;
  while (ok) {
    if (cancelled && cancelled()) {
      *error = "";
      ok = false;
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      *error = "Couldn't read " + from + ": " + std::strerror(errno) + ".";
      ok = false;
      break;
    }
    // write may take less than it was given: after 4096 of 1048576 bytes, the next call starts at
    // offset 4096.
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = "Couldn't write " + to + ": " + std::strerror(errno) + ".";
        ok = false;
      } else {
        done += w;
      }
    }
  }
  // Late write errors show up here, and move_file deletes its source on the strength of this
  // result.
  if (ok && ::fsync(out) != 0) {
    *error = "Couldn't write " + to + ": " + std::strerror(errno) + ".";
    ok = false;
  }
  ::close(out);
  // O_EXCL made the target in this call, so no earlier file can be lost.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool copy_tree_new(const std::string& from, const std::string& to, std::string* error) {
  if (::mkdir(to.c_str(), 0700) != 0) {
    *error = "Couldn't make " + to + ": " + std::strerror(errno) + ".";
    return false;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st{};
    // An entry that can't be examined is skipped. Links, sockets and devices match neither branch
    // and aren't copied.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string target = to + "/" + it->path().filename().string();
    if (S_ISDIR(st.st_mode)) {
      if (!copy_tree_new(it->path().string(), target, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // Only the owner's bits are kept: 0644 becomes 0600.
      if (!copy_file_new(it->path().string(), target, st.st_mode & 0700, error)) return false;
    }
  }
  if (ec) {
    *error = "Couldn't read " + from + ": " + ec.message() + ".";
    return false;
  }
  return true;
}

bool move_file(const std::string& from, const std::string& to, unsigned mode, std::string* error,
               const std::function<bool()>& cancelled) {
  if (::rename(from.c_str(), to.c_str()) == 0) {
    ::chmod(to.c_str(), mode);
    return true;
  }
  // Only a move between filesystems is worth a copy; other errors are final.
  if (errno != EXDEV) {
    *error = "Couldn't move " + from + ": " + std::strerror(errno) + ".";
    return false;
  }
  if (!copy_file_new(from, to, mode, error, cancelled)) return false;
  // If the source can't be removed, the copy goes instead, so the file never ends up in both
  // places.
  if (::unlink(from.c_str()) != 0) {
    *error = "Couldn't move " + from + ": " + std::strerror(errno) + ".";
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

void remove_made_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // unlinks links, never follows them
}

}  // namespace cvd
