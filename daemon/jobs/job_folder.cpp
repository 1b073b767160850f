/*
 * Creates, marks and clears away the folders jobs work in, so that an interrupted job leaves
 * something recognisable. A new folder is built under a hidden name beside its target, gets a
 * marker holding its owner's name and is then renamed into place; completing it removes the
 * marker. The cleanup functions go by the marker's content and by the two name prefixes, so makers
 * and cleaners must agree on both. Most failures come back as errno values, with 0 for success.
 */
#include "jobs/job_folder.hpp"

#include "core/token.hpp"
#include "jobs/job_table.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMakingPrefix = ".corrivan-new-";
constexpr const char* kDeletingPrefix = ".corrivan-deleting-";

// A new, renamed or removed name is durable only once the folder holding it is synced; syncing the
// file itself isn't enough. This is best effort: a failure isn't reported.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string parent_of(const std::string& folder) {
  const auto slash = folder.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string base_of(const std::string& folder) { return folder.substr(folder.rfind('/') + 1); }

// The marker says whose the folder is; written whole under another name, then renamed
// over any marker there, so a marker is never half-written.
int write_marker(const std::string& folder, const std::string& owner) {
  const std::string marker = folder + "/" + kUnfinishedMarker;
  const std::string tmp = marker + ".new";
  ::unlink(tmp.c_str());
  // The unlink above clears a leftover from an earlier attempt, so O_EXCL fails only if something
  // appears in between. The content is synced before the rename, so the marker's name never leads
  // to text that isn't on disk yet.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size()) &&
            ::fsync(fd) == 0;
  // A short write can leave errno at 0, and 0 would tell the caller it worked, hence EIO. The
  // value is taken before close, which may change errno.
  int err = ok ? 0 : (errno ? errno : EIO);
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(tmp.c_str(), marker.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return err;
  }
  sync_folder(folder);
  return 0;
}

// With a null `owner` any readable marker counts, even an empty one.
bool marked_by(const std::string& folder, const std::string* owner) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string marker = folder + "/" + kUnfinishedMarker;
  // O_NONBLOCK keeps the open from hanging if a FIFO stands under the marker's name.
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Only the first 64 bytes are compared, so an owner's text must fit in them to be recognised.
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n >= 0 && (!owner || std::string(buf, static_cast<std::size_t>(n)) == *owner);
}
}  // namespace

int make_marked_folder(const std::string& folder, const std::string& owner) {
  struct stat st{};
  // Saves the work when the name is plainly taken; lstat makes a dangling link count as taken. The
  // rename below is what settles a race.
  if (::lstat(folder.c_str(), &st) == 0) return EEXIST;
  // For /vms/box this is /vms/.corrivan-new-box- and a random ending. Being a sibling keeps it on
  // the same filesystem, which rename requires.
  const std::string making = parent_of(folder) + "/" + kMakingPrefix + base_of(folder) + "-" + random_hex(4);
  if (::mkdir(making.c_str(), 0700) != 0) return errno;
  int err = write_marker(making, owner);
  // Never over anything there: a folder made meanwhile keeps its name.
  if (err == 0 && ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    fs::remove_all(making, ec);
    // A filesystem without that rename: made in place, and marked at once.
    if (err == EINVAL) {
      // mkdir also refuses an existing name, so this path takes over nothing either. rmdir works
      // after a failed marker because write_marker removes its temporary file.
      if (::mkdir(folder.c_str(), 0700) != 0) return errno;
      if ((err = write_marker(folder, owner)) != 0) ::rmdir(folder.c_str());
    }
    return err;
  }
  // The rename changed the parent's entries, so it is the parent that needs syncing.
  sync_folder(parent_of(folder));
  return 0;
}

int make_job_folder(JobTable& jobs, const std::string& job, const std::string& folder) {
  // Recorded first: a kill right after this leaves a record of a folder that doesn't exist, which
  // cleanup passes over.
  jobs.set_work_folder(job, folder);
  return make_marked_folder(folder, job);
}

int mark_job_folder(JobTable& jobs, const std::string& job, const std::string& folder) {
  // The new marker replaces the one of whoever made the folder, so from here on only this job's
  // cleanup matches it.
  jobs.set_work_folder(job, folder);
  return write_marker(folder, job);
}

bool complete_job_folder(const std::string& folder) {
  const std::string marker = folder + "/" + kUnfinishedMarker;
  // A marker that is already gone counts as success, so completing a folder twice does no harm.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return false;
  sync_folder(folder);
  return true;
}

bool marked_by_job(const std::string& folder, const std::string& job) { return marked_by(folder, &job); }

void remove_job_folder_leftovers(const std::string& folder, const std::string& job) {
  std::error_code ec;
  // Without this job's marker the folder is either complete or someone else's, and it stays.
  if (marked_by_job(folder, job)) fs::remove_all(folder, ec);  // unlinks links, never follows them
  const std::string making = std::string(kMakingPrefix) + base_of(folder) + "-";
  for (auto it = fs::directory_iterator(parent_of(folder), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name alone isn't enough: the prefix for "box" also matches the temporary folder of
    // "box-2", so the marker has to name this job as well.
    if (name.rfind(making, 0) == 0 && marked_by_job(it->path().string(), job)) {
      // A separate error code, because the loop stops when `ec` is set and one failed removal
      // mustn't end the search.
      std::error_code removing;
      fs::remove_all(it->path(), removing);
    }
  }
}

fs::path deleting_folder(const fs::path& machines_dir, const std::string& id) {
  for (int n = 1;; ++n) {
    fs::path candidate = machines_dir / (kDeletingPrefix + id + "-" + std::to_string(n));
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link also makes a name taken.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
}

std::vector<LibraryRemnant> library_remnants(const fs::path& machines_dir) {
  std::vector<LibraryRemnant> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(machines_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // is_directory follows links, so links to folders are ruled out separately.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (name.rfind(kDeletingPrefix, 0) == 0) {
      // .corrivan-deleting-<id>-<n>
      std::string id = name.substr(std::string(kDeletingPrefix).size());
      // Cut at the last dash because an id may contain dashes itself: "a-b-2" gives "a-b".
      id = id.substr(0, id.rfind('-'));
      out.push_back({it->path(), id});
    } else if (name.rfind(kMakingPrefix, 0) == 0 || marked_by(it->path().string(), nullptr)) {
      out.push_back({it->path(), ""});
    }
  }
  return out;
}

}  // namespace cvd
