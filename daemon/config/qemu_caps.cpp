/*
 * Turns the text of QEMU's help listings into JSON arrays, and reduces such JSON to the name sets
 * the command line builder compares against. Each parser walks the lines in order, drops headings
 * and blanks, and hands what remains to small string helpers that cut out name, alias, bus or
 * description. No state outlives a call, and the parsers report no errors: empty text gives an
 * empty array.
 */
#include "config/qemu_caps.hpp"
#include "engine/records/json_members.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <sstream>

namespace cvd {

using nlohmann::json;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the newline and trim only blanks and tabs, so a carriage return left
    // here would defeat the later tests for a closing ':'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t");
  // A line of nothing but blanks becomes "", which the parsers test for to skip it.
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Splits "name   rest" at the first run of blanks.
std::pair<std::string, std::string> first_word(const std::string& line) {
  // Expects a trimmed line: a leading blank would give an empty name. A line of one word has an
  // empty rest.
  auto end = line.find_first_of(" \t");
  if (end == std::string::npos) return {line, ""};
  return {line.substr(0, end), trim(line.substr(end))};
}

// Takes " (alias of X)" (anywhere) out of a description into `alias`.
std::string take_alias(std::string desc, std::string* alias) {
  const std::string marker = "(alias of ";
  auto at = desc.find(marker);
  // Without a complete marker the text comes back as it was and `alias` stays untouched, so
  // callers start with an empty string and test that.
  if (at == std::string::npos) return desc;
  auto close = desc.find(')', at);
  if (close == std::string::npos) return desc;
  *alias = desc.substr(at + marker.size(), close - at - marker.size());
  desc.erase(at, close - at + 1);
  return trim(desc);
}

// The quoted value after `key "` in a device line.
std::string quoted(const std::string& line, const std::string& key) {
  auto at = line.find(key + " \"");
  if (at == std::string::npos) return "";
  // The 2 skips the blank and the opening quote: for name "e1000" the value starts at 4 + 2 = 6. A
  // missing closing quote counts as no value.
  auto start = at + key.size() + 2;
  auto end = line.find('"', start);
  return end == std::string::npos ? "" : line.substr(start, end - start);
}

// ", bus PCI," — unquoted.
std::string bus_of(const std::string& line) {
  auto at = line.find(", bus ");
  if (at == std::string::npos) return "";
  auto start = at + 6;
  // A bus that ends the line has no comma after it, so the rest of the line is taken.
  auto end = line.find(',', start);
  return trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

json parse_machine_help(const std::string& text) {
  json out = json::array();
  bool started = false;
  for (const auto& line : lines_of(text)) {
    if (!started) {
      // Everything up to and including this heading is dropped; without the heading the result is
      // empty.
      started = line.rfind("Supported machines are:", 0) == 0;
      continue;
    }
    if (trim(line).empty()) continue;
    auto [name, rest] = first_word(trim(line));
    json m = {{"name", name}};
    const std::string def = "(default)";
    bool is_default = false;
    // The default mark comes out before the alias is taken, so "Standard PC (default)" leaves the
    // description "Standard PC" and sets the flag. The "default" and "alias_of" members are left
    // out when they don't apply.
    if (auto at = rest.find(def); at != std::string::npos) {
      is_default = true;
      rest = trim(rest.erase(at, def.size()));
    }
    std::string alias;
    m["desc"] = take_alias(rest, &alias);
    if (!alias.empty()) m["alias_of"] = alias;
    if (is_default) m["default"] = true;
    out.push_back(std::move(m));
  }
  return out;
}

json parse_cpu_help(const std::string& text) {
  json out = json::array();
  for (const auto& line : lines_of(text)) {
    // The flag names after this heading would otherwise be listed as CPU models.
    if (line.rfind("Recognized CPUID flags:", 0) == 0) break;
    // "x86 Broadwell-IBRS        (alias of Broadwell-v3)"
    std::string t = trim(line);
    // A closing ':' marks a heading, not a model.
    if (t.empty() || t.back() == ':') continue;
    // Without this, lines that carry the prefix would all be named "x86".
    if (t.rfind("x86 ", 0) == 0) t = trim(t.substr(4));
    auto [name, desc] = first_word(t);
    json c = {{"name", name}};
    std::string alias;
    c["desc"] = take_alias(desc, &alias);
    if (!alias.empty()) c["alias_of"] = alias;
    out.push_back(std::move(c));
  }
  return out;
}

// Headings set the category for the device lines below them, so the order of the lines matters.
// Devices that come before any heading are "uncategorized".
json parse_device_help(const std::string& text) {
  json out = json::array();
  std::string category;
  bool usb = false;
  for (const auto& line : lines_of(text)) {
    std::string t = trim(line);
    if (t.empty()) continue;
    if (t.rfind("name \"", 0) != 0) {
      // Other text between the devices is ignored and leaves the current category in force.
      if (t.back() != ':') continue;
      // "Controller/Bridge/Hub devices:" → controller; "Network devices:" → network
      std::string first = t.substr(0, t.find_first_of(" /:"));
      for (auto& ch : first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      usb = first == "usb";
      category = first;
      continue;
    }
    std::string name = quoted(t, "name");
    if (name.empty()) continue;
    std::string bus = bus_of(t);
    // The application offers "usb" entries as controllers: only PCI host controllers are.
    std::string cat = usb ? (bus == "PCI" ? "usb" : "usb-device") : category;
    // Here "usb" is kept for a device under the USB heading whose bus is exactly PCI; one with
    // another bus, or none, becomes "usb-device".
    json d = {{"name", name}, {"category", cat.empty() ? "uncategorized" : cat}};
    if (!bus.empty()) d["bus"] = bus;
    std::string desc = quoted(t, "desc");
    if (!desc.empty()) d["desc"] = desc;
    out.push_back(std::move(d));
  }
  return out;
}

json parse_display_help(const std::string& text) {
  json out = json::array();
  bool started = false;
  for (const auto& line : lines_of(text)) {
    if (!started) {
      started = line.rfind("Available display backend types:", 0) == 0;
      continue;
    }
    std::string t = trim(line);
    // Backend names are single words, so a line with a blank or a colon inside is prose and is
    // skipped.
    if (t.empty() || t.find_first_of(" \t:") != std::string::npos) continue;
    out.push_back(t);
  }
  return out;
}

json firmware_json(const std::vector<FirmwareChoice>& firmware) {
  json out = json::array();
  for (const auto& f : firmware)
    out.push_back({{"secure_boot", f.secure_boot},
                   {"description", f.description},
                   {"code", f.code},
                   {"nvram_template", f.nvram_template},
                   {"enrolled_keys", f.enrolled_keys}});
  return out;
}

// Works on the combined object with one array per kind, not on a single parser's result. The sets
// drop duplicates and the order of the listing.
ArgvCaps caps_names(const json& caps) {
  ArgvCaps names;
  auto collect = [&](const char* key, std::set<std::string>& into) {
    for (const auto& e : cv::json_array_member(caps, key)) {
      // Displays are plain strings, the other kinds objects with a "name"; an entry that yields no
      // name is left out.
      if (auto name = e.is_string() ? cv::json_as_text(&e) : cv::json_text(e, "name")) into.insert(std::move(*name));
    }
  };
  collect("machines", names.machines);
  collect("cpus", names.cpus);
  collect("devices", names.devices);
  collect("displays", names.displays);
  return names;
}

}  // namespace cvd
