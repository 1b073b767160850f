/*
 * Takes an exclusive flock on a file, polling without blocking so that the caller's pause can run
 * between attempts and end the wait. The holder writes its pid into the file, and a waiter that
 * runs out of patience reads it for its error text.
 */
#include "startup/instance_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cvd {

cv::Result<int, std::string> acquire_instance_lock(const std::filesystem::path& file, const LockPause& pause,
                                                   std::chrono::milliseconds patience) {
  // Close-on-exec matters: a program started later would otherwise inherit the descriptor and keep
  // the lock after the engine ends.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cv::make_error("can't open " + file.string() + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string err = "can't lock " + file.string() + ": " + std::strerror(errno);
      ::close(fd);
      return cv::make_error(err);
    }
    // Checked after a failed attempt, so even zero patience tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      ::close(fd);
      return cv::make_error("another corrivan-engine (pid " + holder + ") is running");
    }
    if (!pause(std::chrono::milliseconds(200))) {
      ::close(fd);
      return cv::make_error(std::string(kLockWaitStopped));
    }
  }
  // Our pid in the lock file, so the next engine's refusal can name us.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave old digits behind: "812" written over "40231"
  // would read "812", then "1" on a second line.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return fd;
}

}  // namespace cvd
