/*
 * Keeps a JSON object of facts about image files in a hidden file beside them. Nothing is cached:
 * each read or change takes the mutex and reads the file afresh, and a change rewrites the whole
 * object. The helpers ending in _locked don't lock, so their callers must already hold mu_, which
 * isn't recursive.
 */
#include "images/image_meta.hpp"

#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
constexpr const char* kMetaFile = ".meta.json";

bool file_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

ImageMeta::ImageMeta(std::filesystem::path images_dir) : dir_(std::move(images_dir)) {}

json ImageMeta::read_locked() const {
  json out = json::object();
  auto text = read_whole_file(dir_ / kMetaFile);
  if (!text.ok()) return out;
  // Exceptions are off, so damaged text gives a discarded value, which isn't an object and counts
  // as an empty store.
  json stored = json::parse(text.value(), nullptr, false);
  if (!stored.is_object()) return out;
  for (auto& [file, value] : stored.items()) {
    if (value.is_object() && file.find('/') == std::string::npos && file_exists(dir_ / file)) out[file] = value;
  }
  return out;
}

json ImageMeta::read() const {
  std::lock_guard lock(mu_);
  return read_locked();
}

std::optional<json> ImageMeta::entry(const std::string& file) const {
  std::lock_guard lock(mu_);
  json all = read_locked();
  const auto it = all.find(file);
  if (it == all.end()) return std::nullopt;
  return *it;
}

bool ImageMeta::set(const std::string& file, const json& value) {
  std::lock_guard lock(mu_);
  json all = read_locked();
  if (value.is_null()) {
    all.erase(file);
  } else {
    all[file] = value;
  }
  return write_locked(all);
}

bool ImageMeta::add_finished(const std::string& file, const json& value, const std::function<bool()>& place) {
  std::lock_guard lock(mu_);
  const json before = read_locked();
  json all = before;
  all[file] = value;
  if (!write_locked(all)) return false;
  // mu_ is still held while place runs, so place must not call back into this object or it would
  // deadlock.
  if (place()) return true;
  write_locked(before);  // a file that was already there keeps what it had
  return false;
}

bool ImageMeta::write_locked(const json& all) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw here.
  auto written = write_file_atomically(dir_ / kMetaFile, all.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written.ok()) log_error("images", "can't write .meta.json: " + written.error());
  return written.ok();
}

}  // namespace cvd
