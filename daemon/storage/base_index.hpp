#pragma once
// The read-only bases that linked clones share: data_dir/bases/<uuid>.qcow2
// (0444) and index.json {file: [machine ids]}. A base goes when the last
// machine using it is deleted with its files. Thread-safe.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace cvd {

class BaseIndex {
 public:
  explicit BaseIndex(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  // Records that `users` use `base` (a file name in the folder), adding to what
  // is there; `also_for`: every base already used by that machine is used by
  // `users` too (a clone of a linked clone reads through its source's bases).
  void add_users(const std::string& base, const std::vector<std::string>& users, const std::string& also_for = "");
  // `id` was deleted with its files: bases nobody else uses are removed.
  void release(const std::string& id);

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
};

}  // namespace cvd
