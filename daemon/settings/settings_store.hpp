#pragma once
// The engine's settings: one JSON object in $XDG_CONFIG_HOME/corrivan/settings.json
// (0600, atomic writes, unknown members kept verbatim). Thread-safe.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"

namespace cvd {

struct SettingsError {
  std::string message;
  std::optional<std::string> field;
};

class SettingsStore {
 public:
  // Reads the file; an unreadable one is renamed settings.json.broken-<time> and
  // defaults are used. `default_data_dir` and `host_name` fill the defaults.
  SettingsStore(std::filesystem::path file, std::filesystem::path default_data_dir, std::string host_name);

  // The whole stored object with defaults filled in (lan.password_hash included:
  // strip it with public_view before sending).
  nlohmann::json snapshot() const;
  // What GET api/settings sends: without secrets, with derived members.
  nlohmann::json public_view() const;

  std::filesystem::path data_dir() const;

  // Validated partial update (PUT api/settings). `known_install` says whether an id
  // names an install. Stored atomically before it returns.
  cv::Result<nlohmann::json, SettingsError> apply_patch(const nlohmann::json& patch,
                                                        const std::function<bool(const std::string&)>& known_install);

  // For modules that own a member (e.g. image_folders): replace one top-level member.
  cv::Result<cv::Unit, SettingsError> set_member(const std::string& key, nlohmann::json value);

 private:
  cv::Result<cv::Unit, SettingsError> store_locked(const nlohmann::json& next);

  mutable std::mutex mu_;
  std::filesystem::path file_;
  nlohmann::json stored_;  // what is on disk (without filled-in defaults)
  std::filesystem::path default_data_dir_;
  std::string host_name_;
};

}  // namespace cvd
