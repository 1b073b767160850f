/*
 * Finds UEFI firmware by reading the JSON descriptors in a list of folders.
 * read_firmware_descriptors first settles which file stands for each name, then parses the winners
 * into FirmwareChoice values, and pick_firmware selects one by its Secure Boot features. Folders
 * that can't be listed and files that can't be read or don't fit are skipped without an error, so
 * an empty list is a normal result.
 */
#include "config/firmware_descriptors.hpp"
#include "core/atomic_file.hpp"
#include "engine/records/json_members.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace cvd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool has_text(const json& d, const char* key, const std::string& want) {
  const auto items = cv::json_text_items(d, key);
  return std::find(items.begin(), items.end(), want) != items.end();
}

// A descriptor is a system file, read at each start: whatever it holds, a member of
// another kind reads as absent, so a damaged one is skipped, not fatal.
std::optional<FirmwareChoice> parse(const json& d, const std::string& arch) {
  // Also turns away text that wasn't JSON: the parser then hands over a discarded value, which
  // isn't an object.
  if (!d.is_object() || !has_text(d, "interface-types", "uefi")) return std::nullopt;
  const json& mapping = cv::json_object_member(d, "mapping");
  if (cv::json_text_or_empty(mapping, "device") != "flash") return std::nullopt;
  bool arch_ok = false;
  for (const auto& t : cv::json_array_member(d, "targets"))
    if (cv::json_text_or_empty(t, "architecture") == arch) arch_ok = true;
  if (!arch_ok) return std::nullopt;
  FirmwareChoice c;
  c.code = cv::json_text_or_empty(cv::json_object_member(mapping, "executable"), "filename");
  c.nvram_template = cv::json_text_or_empty(cv::json_object_member(mapping, "nvram-template"), "filename");
  // A missing NVRAM template is allowed, a missing code file is not.
  if (c.code.empty()) return std::nullopt;
  c.secure_boot = has_text(d, "features", "secure-boot");
  c.enrolled_keys = has_text(d, "features", "enrolled-keys");
  c.description = cv::json_text_or_empty(d, "description");
  return c;
}

}  // namespace

std::vector<FirmwareChoice> read_firmware_descriptors(const std::vector<std::string>& dirs, const std::string& arch) {
  // An override counts before parsing: if the later file of a name is damaged, the earlier one
  // isn't used in its place.
  std::map<std::string, fs::path> by_name;  // later folders override, ordered by name
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".json") by_name[it->path().filename().string()] = it->path();
  }
  std::vector<FirmwareChoice> out;
  for (const auto& [name, path] : by_name) {
    // The user's own folder is among them: read as any file from outside.
    auto text = read_whole_file(path);
    if (!text.ok()) continue;
    // With exceptions switched off, bad JSON gives a discarded value instead of throwing.
    if (auto c = parse(json::parse(text.value(), nullptr, false), arch)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<std::string> firmware_descriptor_dirs() {
  std::vector<std::string> dirs{"/usr/share/qemu/firmware", "/etc/qemu/firmware"};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (xdg && *xdg == '/') dirs.push_back(std::string(xdg) + "/qemu/firmware");
  else if (home && *home) dirs.push_back(std::string(home) + "/.config/qemu/firmware");
  return dirs;
}

std::optional<FirmwareChoice> pick_firmware(const std::vector<FirmwareChoice>& all, bool secure) {
  // With `secure`, the first pass takes only choices with enrolled keys and the second those
  // without. Without it, keys don't matter and the first pass already decides. Within a pass the
  // list's order wins.
  for (bool keys : {true, false})
    for (const auto& c : all)
      if (c.secure_boot == secure && (!secure || c.enrolled_keys == keys)) return c;
  return std::nullopt;
}

}  // namespace cvd
