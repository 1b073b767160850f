#include "config/firmware_descriptors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace cvd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool has_text(const json& arr, const std::string& want) {
  if (!arr.is_array()) return false;
  return std::any_of(arr.begin(), arr.end(), [&](const json& v) { return v.is_string() && v.get<std::string>() == want; });
}

std::optional<FirmwareChoice> parse(const json& d, const std::string& arch) {
  if (!d.is_object() || !has_text(d.value("interface-types", json()), "uefi")) return std::nullopt;
  const json& mapping = d.value("mapping", json());
  if (!mapping.is_object() || mapping.value("device", "") != "flash") return std::nullopt;
  bool arch_ok = false;
  for (const auto& t : d.value("targets", json::array()))
    if (t.is_object() && t.value("architecture", "") == arch) arch_ok = true;
  if (!arch_ok) return std::nullopt;
  FirmwareChoice c;
  c.code = mapping.value("executable", json::object()).value("filename", "");
  c.nvram_template = mapping.value("nvram-template", json::object()).value("filename", "");
  if (c.code.empty()) return std::nullopt;
  const json& features = d.value("features", json());
  c.secure_boot = has_text(features, "secure-boot");
  c.enrolled_keys = has_text(features, "enrolled-keys");
  c.description = d.value("description", "");
  return c;
}

}  // namespace

std::vector<FirmwareChoice> read_firmware_descriptors(const std::vector<std::string>& dirs, const std::string& arch) {
  std::map<std::string, fs::path> by_name;  // later folders override, ordered by name
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".json") by_name[it->path().filename().string()] = it->path();
  }
  std::vector<FirmwareChoice> out;
  for (const auto& [name, path] : by_name) {
    std::ifstream in(path, std::ios::binary);
    if (auto c = parse(json::parse(in, nullptr, false), arch)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<std::string> firmware_descriptor_dirs() {
  std::vector<std::string> dirs{"/usr/share/qemu/firmware", "/etc/qemu/firmware"};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') dirs.push_back(std::string(xdg) + "/qemu/firmware");
  else if (home && *home) dirs.push_back(std::string(home) + "/.config/qemu/firmware");
  return dirs;
}

std::optional<FirmwareChoice> pick_firmware(const std::vector<FirmwareChoice>& all, bool secure) {
  for (bool keys : {true, false})
    for (const auto& c : all)
      if (c.secure_boot == secure && (!secure || c.enrolled_keys == keys)) return c;
  return std::nullopt;
}

}  // namespace cvd
