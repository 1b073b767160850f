#include "jobs/job_folder.hpp"

#include "jobs/job_table.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace {
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

namespace {
int write_marker(const std::string& folder, const std::string& job) {
  const std::string marker = folder + "/" + kUnfinishedMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, job.data(), job.size()) == static_cast<ssize_t>(job.size()) && ::fsync(fd) == 0;
  const int err = ok ? 0 : (errno ? errno : EIO);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ::unlink(marker.c_str());
    return err;
  }
  sync_folder(folder);
  return 0;
}
}  // namespace

int make_job_folder(JobTable& jobs, const std::string& job, const std::string& folder) {
  jobs.set_work_folder(job, folder);
  if (::mkdir(folder.c_str(), 0700) != 0) return errno;
  const int err = write_marker(folder, job);
  if (err != 0) ::rmdir(folder.c_str());
  return err;
}

int mark_job_folder(JobTable& jobs, const std::string& job, const std::string& folder) {
  jobs.set_work_folder(job, folder);
  return write_marker(folder, job);
}

bool complete_job_folder(const std::string& folder) {
  const std::string marker = folder + "/" + kUnfinishedMarker;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return false;
  sync_folder(folder);
  return true;
}

bool marked_by_job(const std::string& folder, const std::string& job) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string marker = folder + "/" + kUnfinishedMarker;
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == job;
}

}  // namespace cvd
