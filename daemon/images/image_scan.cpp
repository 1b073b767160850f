/*
 * Walks the given roots depth first and gathers image files into one outcome, with totals per
 * folder. Walker opens each root and hands the descriptor to enter, which reads the folder, passes
 * files to found and recurses through openat. Device and inode pairs identify folders, so
 * different paths to one folder count once. Cancellation and the time limit are checked between
 * folders, and once either trips, its flag in out_ unwinds the recursion. A Walker is good for one
 * run, since run moves the outcome out.
 */
#include "images/image_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "images/file_names.hpp"
#include "images/image_kinds.hpp"

namespace cvd {

namespace {
using Clock = std::chrono::steady_clock;
using FileId = std::pair<dev_t, ino_t>;
constexpr auto kMessageInterval = std::chrono::milliseconds(250);

// stat follows symlinks, so a path given through a link yields the real folder's identity; a
// missing path yields nothing.
std::optional<FileId> folder_id(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

class Walker {
 public:
  Walker(const ScanOptions& o, const ScanHooks& h) : o_(o), h_(h), start_(Clock::now()) {
    // Skipped folders start out in visited_, so enter turns them away just like folders already
    // read.
    for (const auto& p : o.skip)
      if (auto id = folder_id(p)) visited_.insert(*id);
    for (const auto& p : o.known)
      if (auto id = folder_id(p)) known_.insert(*id);
  }

  ScanOutcome run() {
    for (const auto& root : o_.roots) {
      if (!may_go_on()) break;
      // No O_NOFOLLOW here: a root may itself be a symlink, unlike the folders below it.
      const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) enter(fd, root, 0);
    }
    out_.result.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return std::move(out_);
  }

 private:
  // Time and cancel, once per folder.
  bool may_go_on() {
    if (out_.cancelled || out_.result.stopped_early) return false;
    if (h_.cancelled && h_.cancelled()) {
      out_.cancelled = true;
      return false;
    }
    if (Clock::now() - start_ >= o_.limit) {
      out_.result.stopped_early = true;
      return false;
    }
    return true;
  }

  // Takes `fd` (an open folder at `depth` below its root).
  void enter(int fd, const std::string& path, int depth) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !visited_.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      return;
    }
    // From here dir owns fd, and closedir releases both.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    ++out_.result.scanned_dirs;
    tell(path);
    const int dfd = ::dirfd(dir);
    // With max_depth 6, a folder at depth 5 is read but not descended from (5 + 1 < 6 fails), so
    // its files, 6 levels down, are the deepest.
    const bool descend = depth + 1 < o_.max_depth;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    while (const dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.') continue;  // hidden, and "." and ".."
      unsigned char type = e->d_type;
      // Some file systems don't report a type. Anything neither folder nor regular file becomes
      // DT_LNK just so the next test drops it.
      if (type == DT_UNKNOWN) {
        struct stat est{};
        if (::fstatat(dfd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR ? !descend : (type != DT_REG || !image_kind_from_name(name))) continue;
      if (!plain_file_name(name)) continue;
      entries.emplace_back(name, type == DT_DIR);
    }
    // readdir gives no fixed order; sorting makes the results repeatable.
    std::sort(entries.begin(), entries.end());
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    for (const auto& [name, is_folder] : entries) {
      if (!is_folder) found(dfd, prefix, name, st);
    }
    for (const auto& [name, is_folder] : entries) {
      if (!is_folder) continue;
      if (!may_go_on()) break;
      const int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) enter(child, prefix + name, depth + 1);
    }
    ::closedir(dir);
  }

  void found(int dfd, const std::string& prefix, const std::string& name, const struct stat& folder) {
    struct stat st{};
    // Checked again because the entry may have changed since readdir, and the size is needed
    // anyway.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string folder_path = prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix;
    // The size before the push is the new group's index; an existing group keeps its own.
    auto [it, added] = groups_.try_emplace(folder_path, out_.result.folders.size());
    if (added) {
      cv::ScanFolder f;
      f.path = folder_path;
      f.known = known_.count({folder.st_dev, folder.st_ino}) > 0;
      out_.result.folders.push_back(std::move(f));
    }
    cv::ScanFolder& group = out_.result.folders[it->second];
    ++group.count;
    group.bytes += static_cast<std::int64_t>(st.st_size);
    // The cap trims only this list; count and bytes above go on growing.
    if (out_.result.found.size() < o_.max_found) {
      out_.result.found.push_back(
          {{"path", prefix + name}, {"kind", *image_kind_from_name(name)}, {"bytes", static_cast<std::int64_t>(st.st_size)}});
    }
  }

  void tell(const std::string& path) {
    if (!h_.looking_in) return;
    const auto now = Clock::now();
    if (told_ && now - last_told_ < kMessageInterval) return;
    told_ = true;
    last_told_ = now;
    h_.looking_in(path);
  }

  const ScanOptions& o_;
  const ScanHooks& h_;
  const Clock::time_point start_;
  std::set<FileId> visited_;
  std::set<FileId> known_;
  std::map<std::string, std::size_t> groups_;
  bool told_ = false;
  Clock::time_point last_told_;
  ScanOutcome out_;
};
}  // namespace

ScanOutcome scan_for_images(const ScanOptions& options, const ScanHooks& hooks) {
  return Walker(options, hooks).run();
}

}  // namespace cvd
