/*
 * Reads single values out of the settings and host JSON, with a fallback for each that is absent,
 * and turns them into the strings and lists the settings page shows. The functions keep no state
 * apart from two constant lists built on first use. The system name comes from os-release files,
 * tried in order until one yields a name, and is passed to version_line by the caller.
 */
#include "pages/settings/general_texts.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "engine/version.hpp"

namespace cv {

std::string library_folder(const nlohmann::json& settings, const nlohmann::json& host) {
  if (auto own = json_filled_text(settings, "data_dir")) return *own;
  if (auto engine = json_filled_text(host, "data_dir")) return *engine;
  return {};
}

std::string library_subtitle(const std::string& folder) {
  return folder + "\nVirtual machine folders, downloaded images and logs.";
}

const ComboOptions& theme_choices() {
  // The first text of each pair is what gets saved and the second is what the row shows. The
  // selection handler looks choices up by position, so the order here must be the order in the
  // row.
  static const ComboOptions choices = {
      {"system", "Use the system setting"}, {"light", "Light"}, {"dark", "Dark"}};
  return choices;
}

std::string current_theme(const nlohmann::json& settings) {
  return json_filled_text(settings, "theme").value_or("system");
}

bool close_to_tray_on(const nlohmann::json& settings) { return json_bool(settings, "close_to_tray").value_or(true); }

std::vector<std::string> image_folder_list(const nlohmann::json& settings) {
  return json_text_items(settings, "image_folders");
}

std::vector<std::string> folders_without(const std::vector<std::string>& folders, const std::string& removed) {
  std::vector<std::string> out;
  for (const std::string& f : folders)
    if (f != removed) out.push_back(f);
  return out;
}

std::optional<std::vector<std::string>> folders_with(const std::vector<std::string>& folders,
                                                     const std::string& added) {
  for (const std::string& f : folders)
    if (f == added) return std::nullopt;
  std::vector<std::string> out = folders;
  out.push_back(added);
  return out;
}

// Goes through the text line by line by shortening the view. For "ID=x\nPRETTY_NAME=\"My OS 1\"\n"
// the first line ends at 4, five characters are dropped, and the next line gives My OS 1.
std::optional<std::string> os_release_pretty_name(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With a carriage return left on, the closing quote would not be the last character and would
    // stay in the name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kKey.size()) == kKey) {
      std::string_view value = line.substr(kKey.size());
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      return std::string(value);
    }
    // Tested after the line has been looked at, so a last line without a line break still counts.
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::string operating_system_name(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) continue;
    // Copied by length, so a zero byte doesn't cut the text short; the UTF-8 check below then
    // refuses such a file.
    std::string text(contents, length);
    g_free(contents);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) continue;
    // A PRETTY_NAME with nothing after it counts as found, so the search stops there with an empty
    // name.
    if (auto name = os_release_pretty_name(text)) return *name;
  }
  return "Linux";
}

const std::vector<std::string>& os_release_files() {
  // Inside a Flatpak sandbox the /run/host file describes the host system and the other two
  // describe the runtime, so the host's file has to come first.
  static const std::vector<std::string> files = {"/run/host/os-release", "/etc/os-release", "/usr/lib/os-release"};
  return files;
}

std::optional<std::string> first_working_qemu_version(const nlohmann::json& host) {
  for (const nlohmann::json& build : json_array_member(host, "installs"))
    if (json_true(build, "ok")) return json_text(build, "version").value_or("");
  return std::nullopt;
}

// A host version "1.2", a working build "9.0" and the system "My OS 1" give "Version 1.2 · QEMU
// 9.0 · My OS 1".
std::string version_line(const nlohmann::json& host, const std::string& os_name) {
  const std::string version = json_filled_text(host, "version").value_or(kVersion);
  const std::string qemu = first_working_qemu_version(host).value_or("not found");
  return "Version " + version + " \u00B7 QEMU " + qemu + " \u00B7 " + os_name;
}

}  // namespace cv
