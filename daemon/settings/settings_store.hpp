#pragma once
// The engine's settings: one JSON object in $XDG_CONFIG_HOME/corrivan/settings.json
// (0600, atomic writes, unknown members kept verbatim). Thread-safe.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"

namespace cvd {

struct SettingsError {
  std::string message;
  std::optional<std::string> field;
  unsigned status = 0;  // 0: 400 with a field, else 500
};

class SettingsStore {
 public:
  // Reads the file; an unreadable one is renamed settings.json.broken-<time> and
  // defaults are used. `default_data_dir` and `host_name` fill the defaults (the host
  // name cut to one network label).
  SettingsStore(std::filesystem::path file, std::filesystem::path default_data_dir, std::string host_name);

  // The whole stored object with defaults filled in, engine-owned members included
  // (lan.password_hash among them: strip them with public_view before sending).
  nlohmann::json snapshot() const;
  // Runs `use` with the snapshot while no change can be stored meanwhile. A change
  // takes this store's lock before remote access's (set_lan_apply), so remote access
  // reads the settings it starts from here, in that same order.
  void with_snapshot(const std::function<void(const nlohmann::json&)>& use) const;
  // What GET api/settings sends: without secrets or engine-owned members, with derived ones.
  nlohmann::json public_view() const;

  std::filesystem::path data_dir() const;

  // Validated partial update (PUT api/settings). `known_install` says whether an id
  // names an install. Stored atomically before it returns.
  cv::Result<nlohmann::json, SettingsError> apply_patch(const nlohmann::json& patch,
                                                        const std::function<bool(const std::string&)>& known_install);

  // For modules that own a member (e.g. image_folders): replace one top-level member.
  cv::Result<cv::Unit, SettingsError> set_member(const std::string& key, nlohmann::json value);

  // Read, change and store the stored object (defaults not filled in) as one step; an
  // error from `change` stores nothing.
  using Change = std::function<cv::Result<cv::Unit, SettingsError>(nlohmann::json& stored)>;
  cv::Result<cv::Unit, SettingsError> modify(const Change& change);

  // Remote access takes a changed `lan` before it is stored, so a port it can't bind
  // refuses the change with nothing stored. It gets both forms with defaults filled in
  // and may add engine-owned members to `next`. Called again with the two swapped when
  // storing fails afterwards.
  using LanApply = std::function<cv::Result<cv::Unit, SettingsError>(nlohmann::json& next, const nlohmann::json& old,
                                                                   bool password_changed)>;
  void set_lan_apply(LanApply apply);
  // Adds the derived members (mdns_name, urls, tls_fingerprint, tls_self_signed) to the view.
  void set_lan_view(std::function<void(nlohmann::json& lan)> view);

  // A module that owns a top-level member checks it in each PUT: `sent` is the value sent,
  // `current` the stored object with defaults, `next` the object about to be stored (the
  // check writes the member, and any private companions, into it).
  using MemberCheck = std::function<cv::Result<cv::Unit, SettingsError>(const nlohmann::json& sent,
                                                                      const nlohmann::json& current,
                                                                      nlohmann::json& next)>;
  void set_member_check(std::string key, MemberCheck check);
  // A top-level member only the engine writes: kept in the file, never shown, never taken from a PUT.
  void add_private_member(std::string key);

  // `lan` with its defaults filled in (enabled false, the host's label, port 8443).
  nlohmann::json filled_lan(const nlohmann::json& stored_lan) const;

 private:
  cv::Result<cv::Unit, SettingsError> store_locked(const nlohmann::json& next);
  nlohmann::json snapshot_locked() const;

  mutable std::mutex mu_;
  std::filesystem::path file_;
  nlohmann::json stored_;  // what is on disk (without filled-in defaults)
  std::filesystem::path default_data_dir_;
  std::string host_label_;
  LanApply lan_apply_;
  std::map<std::string, MemberCheck> member_checks_;
  std::set<std::string> private_members_;
  std::function<void(nlohmann::json&)> lan_view_;
};

}  // namespace cvd
