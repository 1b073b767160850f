/*
 * Keeps a JSON index of which machines use each shared base file, and deletes a base when its last
 * user is released. Both public methods read the index afresh, change it and write it back under
 * one lock, so calls on the same object can't lose each other's changes. Failed writes are logged,
 * not returned.
 */
#include "storage/base_index.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {
json read_index(const std::filesystem::path& file) {
  // A missing, unreadable or malformed index counts as empty.
  auto text = read_whole_file(file);
  json j = text.ok() ? json::parse(text.value(), nullptr, false) : json();
  return j.is_object() ? j : json::object();
}

void write_index(const std::filesystem::path& dir, const json& index) {
  if (auto made = make_private_dirs(dir); !made.ok()) return log_error("bases", made.error());
  if (auto w = write_file_atomically(dir / "index.json", index.dump(2)); !w.ok()) log_error("bases", w.error());
}

void add_unique(json& list, const std::string& id) {
  // A base not yet in the index arrives here as null, since index[base] creates it, and becomes a
  // list.
  if (!list.is_array()) list = json::array();
  if (std::find(list.begin(), list.end(), json(id)) == list.end()) list.push_back(id);
}
}  // namespace

BaseIndex::BaseIndex(std::filesystem::path dir) : dir_(std::move(dir)) {}

void BaseIndex::add_users(const std::string& base, const std::vector<std::string>& users, const std::string& also_for) {
  std::lock_guard l(mu_);
  json index = read_index(dir_ / "index.json");
  for (const auto& u : users) add_unique(index[base], u);
  if (!also_for.empty()) {
    // If a clone C is made from B, and B already reads through base X, C joins X's list too; X
    // then stays when B is released.
    for (auto& [file, list] : index.items()) {
      if (file == base || !list.is_array()) continue;
      if (std::find(list.begin(), list.end(), json(also_for)) != list.end())
        for (const auto& u : users) add_unique(list, u);
    }
  }
  write_index(dir_, index);
}

void BaseIndex::release(const std::string& id) {
  std::lock_guard l(mu_);
  json index = read_index(dir_ / "index.json");
  bool changed = false;
  std::vector<std::string> unused;
  for (auto& [file, list] : index.items()) {
    if (!list.is_array()) continue;
    auto at = std::find(list.begin(), list.end(), json(id));
    if (at == list.end()) continue;
    list.erase(at);
    changed = true;
    // Only lists emptied by this call are collected. Their entries are erased after the loop,
    // because erasing from the object here would invalidate its iterator.
    if (list.empty()) unused.push_back(file);
  }
  if (!changed) return;
  for (const auto& file : unused) {
    // A plain file name of ours; anything else in the index is left alone.
    if (file.find('/') != std::string::npos || file.empty() || file[0] == '.') continue;
    if (::unlink((dir_ / file).c_str()) == 0) log_info("bases", "removed " + file + ", which no machine uses now");
    index.erase(file);
  }
  write_index(dir_, index);
}

}  // namespace cvd
