/*
 * Writes the identity part of a cloud-init seed and renews it for a machine that needs its own.
 * Renewal reads the old meta-data, swaps the two identity values, saves the text, updates the
 * config object and rebuilds the image from the folder. The text functions touch no files;
 * renew_seed_identity ties them to the disk.
 */
#include "vm/seed_identity.hpp"

#include "core/atomic_file.hpp"
#include "core/host_label.hpp"
#include "engine/records/json_members.hpp"
#include "vm/seed_iso.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace cvd {

namespace {

// The key of a top-level "key: value" line, its quotes taken off; empty for
// any other line (indented, a comment, a list item, a document marker).
std::string_view top_level_key(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#') return {};
  if (line.front() == '"' || line.front() == '\'') {
    // Searches for the same quote that opened the key, then needs a colon right behind it:
    // "'instance-id': x" gives instance-id.
    const std::size_t close = line.find(line.front(), 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') return {};
    return line.substr(1, close - 1);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view key = line.substr(0, colon);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return key;
}

bool identity_key(std::string_view key) { return key == "instance-id" || key == "local-hostname"; }

bool seed_folder_here(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a symlink to a folder doesn't count as a seed folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string seed_yaml_string(std::string_view value) {
  // The dump adds the quotes itself, so a"b becomes "a\"b". Invalid UTF-8 is replaced instead of
  // throwing.
  return nlohmann::json(std::string(value)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string seed_meta_data(std::string_view instance_id, std::string_view hostname) {
  return "instance-id: " + seed_yaml_string(instance_id) + "\nlocal-hostname: " + seed_yaml_string(hostname) + "\n";
}

std::string renewed_meta_data(std::string_view old_text, std::string_view instance_id, std::string_view hostname) {
  const std::string fresh = seed_meta_data(instance_id, hostname);
  // A flow mapping ("{…}", as JSON writes it) has no lines of its own to replace.
  const std::size_t first = old_text.find_first_not_of(" \t\r\n");
  // Text that is missing or blank has nothing to keep either.
  if (first == std::string_view::npos || old_text[first] == '{') return fresh;
  std::string out;
  bool placed = false;
  bool skipping = false;  // inside an identity key's value, which may go on over indented lines
  std::size_t pos = 0;
  // "instance-id: a", "  b", "foo: 1", "local-hostname: c" becomes the two fresh lines and then
  // "foo: 1": the first identity key places both values, and later ones are only dropped.
  while (pos < old_text.size()) {
    const std::size_t nl = old_text.find('\n', pos);
    const std::string_view line =
        old_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? old_text.size() : nl + 1;
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const std::string_view key = top_level_key(line);
    if (identity_key(key)) {
      skipping = true;
      if (!placed) out += fresh;
      placed = true;
      continue;
    }
    // Drops the rest of an old value; kept, it would become a continuation of the fresh
    // local-hostname line. Indented lines under other keys are copied.
    if (skipping && indented) continue;
    skipping = false;
    out.append(line);
    out += '\n';
  }
  // Neither key was there. Every copied line got a newline, even an unterminated last one, so the
  // fresh text starts on its own line.
  if (!placed) out += fresh;
  return out;
}

cv::Result<cv::Unit, std::string> renew_seed_identity(const std::string& machine_dir, const std::string& id,
                                                      nlohmann::json& config) {
  nlohmann::json* cloud_init = config.is_object() && config.contains("cloud_init") ? &config["cloud_init"] : nullptr;
  const std::string dir = machine_dir + "/cloud-init";
  // Nothing to renew counts as success.
  if (!cloud_init || !cloud_init->is_object() || !seed_folder_here(dir)) return cv::Unit{};
  const std::string hostname = host_label_from(id);
  std::string error;
  const std::optional<std::string> old_text = read_seed_file(dir + "/meta-data", &error);
  // A missing meta-data also gives nullopt but leaves `error` empty, and a new text is then made
  // below.
  if (!error.empty()) return cv::make_error(error);
  const std::string uuid = cv::json_text_or_empty(config, "uuid");
  const std::string text =
      old_text ? renewed_meta_data(*old_text, uuid, hostname) : seed_meta_data(uuid, hostname);
  // Must come before write_seed_iso, which reads the file back from the folder. If it fails, the
  // config is still unchanged.
  if (auto written = write_file_atomically(dir + "/meta-data", text, 0600); !written.ok()) return written;
  (*cloud_init)["hostname"] = hostname;
  // The host name set above is only in the caller's object; nothing here saves the config.
  return write_seed_iso(dir);
}

}  // namespace cvd
