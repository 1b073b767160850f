/*
 * Keeps the settings as one JSON object, stored_, mirrored in a private file. Reads go through
 * snapshot_locked, which fills in defaults on a copy, so those defaults don't reach the file by
 * being read. Changes are made to a copy too, and store_locked writes it to disk before it
 * replaces stored_, so a failed change leaves the old settings in force. After construction mu_ is
 * held while stored_ is read or replaced, and the hooks called from apply_patch run under that
 * lock.
 */
#include "settings/settings_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include <glib.h>

#include "core/atomic_file.hpp"
#include "core/body_path.hpp"
#include "core/log.hpp"
#include "core/host_label.hpp"
#include "settings/lan_password.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

// Engine-owned members of `lan`: kept in the file, never sent, never taken from a PUT.
constexpr const char* kLanPrivate[] = {"password_hash", "firewall_allowed_port", "tls_made_fingerprint"};
// Derived members: computed for each view, never stored.
constexpr const char* kLanDerived[] = {"password_set", "mdns_name", "urls", "tls_fingerprint", "tls_self_signed"};

bool is_absolute_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SettingsError bad(std::string message, std::string field) { return SettingsError{std::move(message), std::move(field)}; }

// The type test comes first because get would throw on text. "8443" and 8443.0 are both refused,
// and an unsigned value too big for int64 turns negative and fails the range.
bool is_port(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535;
}

// Counts code points, not bytes: six Cyrillic letters and two digits are 8 characters but 14
// bytes.
std::size_t characters(const std::string& utf8) {
  return static_cast<std::size_t>(g_utf8_strlen(utf8.c_str(), static_cast<gssize>(utf8.size())));
}
}  // namespace

// A missing file is normal and leaves stored_ an empty object. A file that can't be read, or whose
// top level isn't an object, is moved aside so the next save doesn't overwrite it.
SettingsStore::SettingsStore(std::filesystem::path file, std::filesystem::path default_data_dir, std::string host_name)
    : file_(std::move(file)), stored_(json::object()), default_data_dir_(std::move(default_data_dir)),
      host_label_(host_label_from(host_name)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  auto text = read_whole_file(file_);
  // With exceptions off, bad JSON gives a discarded value, which fails is_object just as the null
  // for an unreadable file does.
  json parsed = text.ok() ? json::parse(text.value(), nullptr, false) : json();
  if (parsed.is_object()) {
    stored_ = std::move(parsed);
    // A port no listener can have is dropped here, so the listener, the settings shown
    // and the firewall rule all take the default alike (the next save drops it from the file).
    if (auto lan = stored_.find("lan"); lan != stored_.end() && lan->is_object() && lan->contains("port") &&
                                        !is_port((*lan)["port"])) {
      log_warn("settings", "lan.port " + (*lan)["port"].dump() + " in settings.json isn't a port; using 8443");
      lan->erase("port");
    }
    return;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // The time in the name keeps one broken file from replacing an earlier one.
  const auto broken = file_.string() + ".broken-" + std::to_string(secs);
  std::filesystem::rename(file_, broken, ec);
  log_warn("settings", "settings.json was unreadable; moved to " + broken + " and using defaults");
}

// Accepts any JSON value, null included, and leaves private members such as password_hash in the
// result.
json SettingsStore::filled_lan(const json& stored_lan) const {
  json lan = stored_lan.is_object() ? stored_lan : json::object();
  if (!cv::json_bool(lan, "enabled")) lan["enabled"] = false;
  // A name from an older file that isn't one label never reaches a certificate or avahi.
  if (const auto name = cv::json_text(lan, "hostname"); !name || !is_host_label(*name)) lan["hostname"] = host_label_;
  if (!lan.contains("port") || !is_port(lan["port"])) lan["port"] = 8443;
  return lan;
}

// The caller must hold mu_.
json SettingsStore::snapshot_locked() const {
  json s = stored_;
  // The type is checked as well as the presence, because apply_patch reads this member as a string
  // and get would throw on another type.
  if (!s.contains("data_dir") || !s["data_dir"].is_string()) s["data_dir"] = default_data_dir_.string();
  if (!s.contains("theme")) s["theme"] = "system";
  if (!s.contains("close_to_tray")) s["close_to_tray"] = true;
  if (!s.contains("image_folders")) s["image_folders"] = json::array();
  if (!s.contains("default_install")) s["default_install"] = "";
  if (!s.contains("installs") || !s["installs"].is_array()) s["installs"] = json::array();
  s["lan"] = filled_lan(s.contains("lan") ? s["lan"] : json());
  return s;
}

// Private members are included; public_view is the form without them.
json SettingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

// `use` runs under the lock, so no change can be saved until it returns.
void SettingsStore::with_snapshot(const std::function<void(const json&)>& use) const {
  std::lock_guard lock(mu_);
  use(snapshot_locked());
}

// The hook is copied under the lock but called after it is released, so it can call the store
// itself.
json SettingsStore::public_view() const {
  json s;
  std::function<void(json&)> view;
  {
    std::lock_guard lock(mu_);
    s = snapshot_locked();
    view = lan_view_;
  }
  for (const auto& key : private_members_) s.erase(key);
  json& lan = s["lan"];
  // Has to be worked out before the loop below erases password_hash.
  const bool password_set = cv::json_text(lan, "password_hash").has_value();
  for (const char* key : kLanPrivate) lan.erase(key);
  for (const char* key : kLanDerived) lan.erase(key);
  lan.erase("password");
  lan["password_set"] = password_set;
  // Starting values for the hook, which may replace them.
  lan["urls"] = json::array();
  lan["tls_self_signed"] = true;
  if (view) view(lan);
  return s;
}

std::filesystem::path SettingsStore::data_dir() const {
  std::lock_guard lock(mu_);
  if (auto dir = cv::json_filled_text(stored_, "data_dir")) return *dir;
  return default_data_dir_;
}

void SettingsStore::set_lan_apply(LanApply apply) {
  std::lock_guard lock(mu_);
  lan_apply_ = std::move(apply);
}

// apply_patch looks here after theme, close_to_tray, image_folders, default_install and the
// private members, so a check for one of those isn't called. A check for data_dir or lan takes the
// place of the built-in handling.
void SettingsStore::set_member_check(std::string key, MemberCheck check) {
  std::lock_guard lock(mu_);
  member_checks_[std::move(key)] = std::move(check);
}

// Such a member is dropped from public_view and skipped in apply_patch; set_member and modify can
// still change it.
void SettingsStore::add_private_member(std::string key) {
  std::lock_guard lock(mu_);
  private_members_.insert(std::move(key));
}

void SettingsStore::set_lan_view(std::function<void(json& lan)> view) {
  std::lock_guard lock(mu_);
  lan_view_ = std::move(view);
}

// All or nothing: members are applied to `next`, and the first error returns before anything is
// stored. `patch` has to be an object, since key() throws on other iterators. The result is the
// stored form, with private members and without the defaults.
cv::Result<json, SettingsError> SettingsStore::apply_patch(const json& patch,
                                                           const std::function<bool(const std::string&)>& known_install) {
  std::lock_guard lock(mu_);
  const json current = snapshot_locked();
  json next = stored_;
  bool lan_changed = false, password_changed = false;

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
        const auto path = f.is_string() ? body_path(f.get<std::string>()) : std::nullopt;
        if (!path || !is_absolute_folder(*path)) {
          return cv::make_error(bad((f.is_string() ? f.get<std::string>() : f.dump()) + " isn't a folder.",
                                    "image_folders"));
        }
        folders.push_back(*path);
      }
      next[key] = folders;
    } else if (key == "default_install") {
      if (!v.is_string()) return cv::make_error(bad("default_install must be text.", "default_install"));
      const std::string id = v.get<std::string>();
      // Empty text means no default and needs no lookup.
      if (!id.empty() && !known_install(id)) {
        return cv::make_error(bad("There's no QEMU " + id + ".", "default_install"));
      }
      next[key] = id;
    } else if (private_members_.count(key)) {
      continue;  // engine-owned
    } else if (auto check = member_checks_.find(key); check != member_checks_.end()) {
      // The loop stores nothing itself for a checked member; `next` is handed to the check for
      // that.
      if (auto checked = check->second(v, current, next); !checked.ok()) return cv::make_error(checked.error());
    } else if (key == "data_dir") {
      // Sending back the current folder is accepted, so a client can return the whole settings
      // object unchanged.
      if (!v.is_string() || v.get<std::string>() != current["data_dir"].get<std::string>()) {
        return cv::make_error(bad("The library folder can't be changed here.", "data_dir"));
      }
    } else if (key == "lan") {
      if (!v.is_object()) return cv::make_error(bad("lan must be an object.", "lan"));
      // Starts from the stored object, so members missing from the patch keep their values. Just
      // password, enabled, hostname and port are read from `v`; others in it are ignored.
      json lan = next.contains("lan") && next["lan"].is_object() ? next["lan"] : json::object();
      bool password_known = cv::json_text(lan, "password_hash").has_value();
      // Handled before enabled, so one patch can set the first password and turn access on.
      if (v.contains("password")) {
        const json& p = v["password"];
        // The upper limit is in bytes, the lower one below in characters.
        if (!p.is_string() || p.get<std::string>().size() > 1024) {
          return cv::make_error(bad("Use a password of at most 1024 bytes.", "password"));
        }
        if (characters(p.get<std::string>()) < 8) {
          return cv::make_error(bad("Use a password of at least 8 characters.", "password"));
        }
        auto hash = hash_lan_password(p.get<std::string>());
        if (!hash.ok()) return cv::make_error(bad(hash.error(), "password"));
        lan["password_hash"] = hash.value();
        password_known = true;
        password_changed = true;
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
        if (!is_port(port)) {
          return cv::make_error(bad("Use a port from 1 to 65535.", "port"));
        }
        lan["port"] = port;
      }
      for (const char* key : kLanDerived) lan.erase(key);
      next["lan"] = lan;
      lan_changed = true;
    } else {
      next[key] = v;  // unknown members are stored verbatim
    }
  }

  // Both sides given to the hook have defaults filled in, so it compares the values really in
  // force.
  json old_lan = current["lan"];
  if (lan_changed && lan_apply_) {
    json next_lan = filled_lan(next["lan"]);
    // Runs before the save, so a refusal from the hook leaves the file and stored_ as they were.
    if (auto applied = lan_apply_(next_lan, old_lan, password_changed); !applied.ok()) {
      return cv::make_error(applied.error());
    }
    // Only the engine-owned members the hook added go back into what is stored.
    for (const char* key : kLanPrivate) {
      // Defaults from filled_lan stay out of the file this way. A private member the hook erases
      // keeps its stored value, since absent ones aren't copied.
      if (next_lan.contains(key)) next["lan"][key] = next_lan[key];
    }
    if (auto stored = store_locked(next); !stored.ok()) {
      // The hook has already switched to the new values, so it is called again with the two sides
      // swapped to go back to the old ones.
      json back = old_lan;
      lan_apply_(back, next_lan, false);
      return cv::make_error(stored.error());
    }
    return next;
  }
  if (auto stored = store_locked(next); !stored.ok()) return cv::make_error(stored.error());
  return next;
}

// Runs no member check and doesn't skip private members, unlike apply_patch.
cv::Result<cv::Unit, SettingsError> SettingsStore::set_member(const std::string& key, json value) {
  return modify([&](json& stored) {
    stored[key] = std::move(value);
    return cv::Result<cv::Unit, SettingsError>(cv::Unit{});
  });
}

// Reading, changing and saving happen under one lock, so two callers can't lose each other's
// changes. An error from `change` discards the copy before anything is written.
cv::Result<cv::Unit, SettingsError> SettingsStore::modify(const Change& change) {
  std::lock_guard lock(mu_);
  json next = stored_;
  if (auto changed = change(next); !changed.ok()) return changed;
  return store_locked(next);
}

// The caller must hold mu_. Errors carry no field name, as no single input caused them.
cv::Result<cv::Unit, SettingsError> SettingsStore::store_locked(const json& next) {
  if (auto made = make_private_dirs(file_.parent_path()); !made.ok()) {
    log_error("settings", made.error());
    return cv::make_error(SettingsError{"The settings couldn't be saved: " + made.error() + ".", std::nullopt});
  }
  // The replace handler turns invalid UTF-8 into a substitute character; by default dump would
  // throw. Mode 0600 keeps the password hash from other users.
  if (auto written = write_file_atomically(file_, next.dump(2, ' ', false, json::error_handler_t::replace), 0600);
      !written.ok()) {
    log_error("settings", written.error());
    return cv::make_error(SettingsError{"The settings couldn't be saved: " + written.error() + ".", std::nullopt});
  }
  // Reached after a successful write, so memory doesn't get ahead of the file.
  stored_ = next;
  return cv::Unit{};
}

}  // namespace cvd
