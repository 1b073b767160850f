#pragma once
// data_dir/images/.meta.json: what the engine knows about its downloads.
//   finished file  -> {"catalog_id"?, "kind", "arch"?}
//   "<name>.partial" -> {"source" (SHA-256 of its URL), "etag"?, "last_modified"?}  (how to resume it)
// One lock for every change; each write replaces the file atomically. Entries whose
// file is gone are ignored when read and dropped at the next write.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cvd {

class ImageMeta {
 public:
  explicit ImageMeta(std::filesystem::path images_dir);

  // Every entry whose file exists.
  nlohmann::json read() const;
  std::optional<nlohmann::json> entry(const std::string& file) const;
  // Sets (or, with null, removes) one file's entry; false when the file can't be written.
  bool set(const std::string& file, const nlohmann::json& value);
  // A finished download: its entry is written, then `place` puts the file there (the
  // rename), both under the lock so no other write drops the entry meanwhile. When
  // `place` fails the entry is taken back. Returns what `place` returned.
  bool add_finished(const std::string& file, const nlohmann::json& value, const std::function<bool()>& place);

  const std::filesystem::path& images_dir() const { return dir_; }

 private:
  nlohmann::json read_locked() const;
  bool write_locked(const nlohmann::json& all);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
};

}  // namespace cvd
