#include "settings/settings_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "settings/lan_password.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

bool is_absolute_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An RFC 1123 label: 1-63 letters, digits and hyphens, not starting or ending with one.
bool is_host_label(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

SettingsError bad(std::string message, std::string field) { return SettingsError{std::move(message), std::move(field)}; }

// Expands a leading "~/" as body paths do everywhere.
std::string expand_home(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}
}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, std::filesystem::path default_data_dir, std::string host_name)
    : file_(std::move(file)), stored_(json::object()), default_data_dir_(std::move(default_data_dir)),
      host_name_(std::move(host_name)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  auto text = read_whole_file(file_);
  json parsed = text.ok() ? json::parse(text.value(), nullptr, false) : json();
  if (parsed.is_object()) {
    stored_ = std::move(parsed);
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const auto broken = file_.string() + ".broken-" + std::to_string(secs);
  std::filesystem::rename(file_, broken, ec);
  log_warn("settings", "settings.json was unreadable; moved to " + broken + " and using defaults");
}

json SettingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  json s = stored_;
  if (!s.contains("data_dir") || !s["data_dir"].is_string()) s["data_dir"] = default_data_dir_.string();
  if (!s.contains("theme")) s["theme"] = "system";
  if (!s.contains("close_to_tray")) s["close_to_tray"] = true;
  if (!s.contains("image_folders")) s["image_folders"] = json::array();
  if (!s.contains("default_install")) s["default_install"] = "";
  if (!s.contains("installs") || !s["installs"].is_array()) s["installs"] = json::array();
  if (!s.contains("lan") || !s["lan"].is_object()) s["lan"] = json::object();
  json& lan = s["lan"];
  if (!lan.contains("enabled")) lan["enabled"] = false;
  if (!lan.contains("hostname")) lan["hostname"] = host_name_;
  if (!lan.contains("port")) lan["port"] = 8443;
  return s;
}

json SettingsStore::public_view() const {
  json s = snapshot();
  json& lan = s["lan"];
  lan["password_set"] = lan.contains("password_hash") && lan["password_hash"].is_string();
  lan.erase("password_hash");
  lan.erase("password");
  if (!lan.contains("urls")) lan["urls"] = json::array();
  if (!lan.contains("tls_self_signed")) lan["tls_self_signed"] = true;
  return s;
}

std::filesystem::path SettingsStore::data_dir() const {
  std::lock_guard lock(mu_);
  const auto it = stored_.find("data_dir");
  if (it != stored_.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return default_data_dir_;
}

cv::Result<json, SettingsError> SettingsStore::apply_patch(const json& patch,
                                                           const std::function<bool(const std::string&)>& known_install) {
  json current = snapshot();
  std::lock_guard lock(mu_);
  json next = stored_;

  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "theme") {
      if (!v.is_string() || (v != "system" && v != "light" && v != "dark")) {
        return cv::make_error(bad("Choose a theme: system, light or dark.", "theme"));
      }
      next[key] = v;
    } else if (key == "close_to_tray") {
      if (!v.is_boolean()) return cv::make_error(bad("close_to_tray must be true or false.", "close_to_tray"));
      next[key] = v;
    } else if (key == "image_folders") {
      if (!v.is_array()) return cv::make_error(bad("image_folders must be a list of folders.", "image_folders"));
      json folders = json::array();
      for (const auto& f : v) {
        const std::string path = f.is_string() ? expand_home(f.get<std::string>()) : std::string();
        if (!is_absolute_folder(path)) {
          return cv::make_error(bad((f.is_string() ? f.get<std::string>() : f.dump()) + " isn't a folder.",
                                    "image_folders"));
        }
        folders.push_back(path);
      }
      next[key] = folders;
    } else if (key == "default_install") {
      if (!v.is_string()) return cv::make_error(bad("default_install must be text.", "default_install"));
      const std::string id = v.get<std::string>();
      if (!id.empty() && !known_install(id)) {
        return cv::make_error(bad("There's no QEMU " + id + ".", "default_install"));
      }
      next[key] = id;
    } else if (key == "installs") {
      if (v.is_null()) continue;  // never wipes the user's builds
      if (!v.is_array()) return cv::make_error(bad("installs must be a list.", "installs"));
      for (const auto& e : v) {
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) {
          return cv::make_error(bad("Each added QEMU needs a path.", "installs"));
        }
      }
      next[key] = v;
    } else if (key == "data_dir") {
      if (!v.is_string() || v.get<std::string>() != current["data_dir"].get<std::string>()) {
        return cv::make_error(bad("The library folder can't be changed here.", "data_dir"));
      }
    } else if (key == "lan") {
      if (!v.is_object()) return cv::make_error(bad("lan must be an object.", "lan"));
      json lan = next.contains("lan") && next["lan"].is_object() ? next["lan"] : json::object();
      bool password_known = lan.contains("password_hash") && lan["password_hash"].is_string();
      if (v.contains("password")) {
        const json& p = v["password"];
        if (!p.is_string() || p.get<std::string>().size() > 1024) {
          return cv::make_error(bad("Use a password of at most 1024 bytes.", "password"));
        }
        if (p.get<std::string>().size() < 8) {
          return cv::make_error(bad("Use a password of at least 8 characters.", "password"));
        }
        auto hash = hash_lan_password(p.get<std::string>());
        if (!hash.ok()) return cv::make_error(bad(hash.error(), "password"));
        lan["password_hash"] = hash.value();
        password_known = true;
      }
      if (v.contains("enabled")) {
        if (!v["enabled"].is_boolean()) return cv::make_error(bad("enabled must be true or false.", "enabled"));
        if (v["enabled"].get<bool>() && !password_known) {
          return cv::make_error(bad("Set a password first.", "password"));
        }
        lan["enabled"] = v["enabled"];
      }
      if (v.contains("hostname")) {
        if (!v["hostname"].is_string() || !is_host_label(v["hostname"].get<std::string>())) {
          return cv::make_error(bad("Use a host name of letters, digits and hyphens.", "hostname"));
        }
        lan["hostname"] = v["hostname"];
      }
      if (v.contains("port")) {
        const json& port = v["port"];
        if (!port.is_number_integer() || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
          return cv::make_error(bad("Use a port from 1 to 65535.", "port"));
        }
        lan["port"] = port;
      }
      next["lan"] = lan;
    } else {
      next[key] = v;  // unknown members are stored verbatim
    }
  }
  if (auto stored = store_locked(next); !stored.ok()) return cv::make_error(stored.error());
  return next;
}

cv::Result<cv::Unit, SettingsError> SettingsStore::set_member(const std::string& key, json value) {
  std::lock_guard lock(mu_);
  json next = stored_;
  next[key] = std::move(value);
  return store_locked(next);
}

cv::Result<cv::Unit, SettingsError> SettingsStore::store_locked(const json& next) {
  if (auto made = make_private_dirs(file_.parent_path()); !made.ok()) {
    log_error("settings", made.error());
    return cv::make_error(SettingsError{"The settings couldn't be saved: " + made.error() + ".", std::nullopt});
  }
  if (auto written = write_file_atomically(file_, next.dump(2, ' ', false, json::error_handler_t::replace), 0600);
      !written.ok()) {
    log_error("settings", written.error());
    return cv::make_error(SettingsError{"The settings couldn't be saved: " + written.error() + ".", std::nullopt});
  }
  stored_ = next;
  return cv::Unit{};
}

}  // namespace cvd
