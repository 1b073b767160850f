/*
 * Lists the image files in the images folder and the extra folders, with the machines that use
 * each. machine_drives turns a machine's config into real paths; list_images hands its sources to
 * a Lister, which indexes the machines by those paths, scans folder by folder and collects entries
 * up to the limit. The images folder goes first, so a file that can be reached from several places
 * is listed from there.
 */
#include "images/image_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "core/body_path.hpp"
#include "images/file_names.hpp"
#include "images/image_kinds.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

// Sorted names of a folder, without "." and "..".
std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that can't be opened counts as empty, so it doesn't stop the listing of the others.
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the listing, and what the limit cuts off, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool hidden_or_partial(const std::string& name) {
  return name.front() == '.' || (name.size() > 8 && name.ends_with(".partial")) || !plain_file_name(name);
}

class Lister {
 public:
  explicit Lister(const LibrarySources& s) : s_(s) {
    for (const auto& m : s.machines) {
      for (const auto& f : m.files) {
        auto& names = users_[f];
        // Looking at the last name is enough, as one machine's files are added in a single run.
        if (names.empty() || names.back() != m.name) names.push_back(m.name);  // two drives, one file
      }
    }
    images_real_ = real_path(s.images_dir);
  }

  void folder(const std::string& root) {
    const std::string real_root = real_path(root);
    for (const auto& name : folder_names(root)) {
      if (full() || hidden_or_partial(name)) continue;
      const std::string path = join(root, name);
      struct stat lst{};
      // lstat doesn't follow links, so a linked directory isn't entered: it goes to file(), whose
      // stat sees a directory and drops it. A link to a regular file can be listed.
      if (::lstat(path.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        for (const auto& inner : folder_names(path)) {
          if (full()) break;
          if (!hidden_or_partial(inner)) file(join(path, inner), inner, false);
        }
      } else {
        // Metadata is looked up by bare name, so it applies only to files directly in the images
        // folder, not in its subfolders.
        file(path, name, !real_root.empty() && real_root == images_real_);
      }
    }
  }

  std::vector<cv::ImageEntry> take() { return std::move(out_); }

 private:
  bool full() const { return out_.size() >= s_.limit; }

  static std::string join(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
  }

  void file(const std::string& path, const std::string& name, bool in_images_dir) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Device and inode identify the file itself, so links and overlapping folders don't list it
    // twice.
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return;
    const json* meta = nullptr;
    if (in_images_dir) {
      const auto it = s_.meta.find(name);
      if (it != s_.meta.end() && it->is_object()) meta = &*it;
    }
    cv::ImageEntry e;
    auto kind = image_kind_from_name(name);
    // A stored kind beats the one from the name, and lets in a file whose name gives none.
    if (meta && cv::json_text(*meta, "kind")) kind = cv::json_text(*meta, "kind");
    if (!kind) return;
    e.kind = *kind;
    e.path = path;
    e.name = name;
    e.bytes = static_cast<std::int64_t>(st.st_size);
    if (meta) e.catalog_id = cv::json_text(*meta, "catalog_id");
    e.arch = image_arch_from_name(name);
    if (auto arch = meta ? cv::json_text(*meta, "arch") : std::nullopt) e.arch = std::move(arch);
    // An unused image gets an empty list rather than no value.
    e.in_use_by.emplace();
    const auto users = users_.find(real_path(path));
    if (users != users_.end()) e.in_use_by = users->second;
    out_.push_back(std::move(e));
  }

  const LibrarySources& s_;
  std::map<std::string, std::vector<std::string>> users_;
  std::string images_real_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<cv::ImageEntry> out_;
};
}  // namespace

MachineDrives machine_drives(const std::string& folder, const json& config) {
  MachineDrives drives;
  drives.name = cv::json_text_or_empty(config, "name");
  for (const char* list : {"disks", "cdroms"}) {
    for (const auto& drive : cv::json_array_member(config, list)) {
      std::string file = cv::json_text_or_empty(drive, "file");
      if (file.empty()) continue;
      // A relative "disk.qcow2" in folder "/vm/a" becomes "/vm/a/disk.qcow2"; its real path is the
      // key that file() later looks up.
      if (file.front() != '/') file = folder + "/" + file;
      std::string real = real_path(file);
      if (!real.empty()) drives.files.push_back(std::move(real));
    }
  }
  return drives;
}

std::vector<cv::ImageEntry> list_images(const LibrarySources& sources) {
  Lister lister(sources);
  lister.folder(sources.images_dir);
  for (const auto& f : sources.folders) lister.folder(f);
  return lister.take();
}

}  // namespace cvd
