/*
 * Turns machine configurations found on disk or carried by an export into ones that can be
 * imported, and works out what in them reaches beyond the machine's own folder. For a found
 * folder, read_found_config makes the paths absolute, and import_extras then lists the arguments,
 * forwards, shares and files worth showing, changing nothing; add_extras_members writes those
 * lists into a reply. For an export, read_export_manifest checks the manifest and its disk names,
 * and confine_export cuts a configuration down to the files copied and notes what it dropped. The
 * functions share no changing state: each works on the JSON it is handed.
 */
#include "create/import_review.hpp"

#include "engine/records/json_members.hpp"
#include "create/option_translator.hpp"
#include "config/qemu_argv.hpp"
#include "core/control_chars.hpp"
#include "config/qemu_options.hpp"
#include "core/text_tail.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

namespace cvd {

using nlohmann::json;

namespace {

// The pointer leads into `obj`, so what a caller writes through it lands in the configuration
// itself. A missing key must be ruled out first, because operator[] on a JSON object that isn't
// const would insert a null under it.
json* object_member(json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_object()) return nullptr;
  return &obj[key];
}

// Hands `visit` a reference to each forward in place, so its edits stay in `config`. The type is
// checked at each level because nlohmann's operator[] with a string key throws on an array or a
// string; odd entries are passed over instead.
template <typename Visit>
void each_forward(json& config, Visit visit) {
  if (!config.is_object() || !config.contains("nics") || !config["nics"].is_array()) return;
  for (auto& nic : config["nics"]) {
    if (!nic.is_object() || !nic.contains("forwards") || !nic["forwards"].is_array()) continue;
    for (auto& f : nic["forwards"])
      if (f.is_object()) visit(f);
  }
}

// Reached from elsewhere: any address but the loopback (an empty one is 127.0.0.1).
bool open_forward(const json& f) {
  const std::string addr = cv::json_text_or_empty(f, "host_addr");
  return !addr.empty() && !loopback_address(addr);
}

std::string number_text(const json& f, const char* key) {
  return std::to_string(config_integer(f, key, 0));
}

// What an SMBIOS entry reads from this computer: -smbios file=… or type=11,path=….
std::vector<std::string> smbios_files(const std::string& entry) {
  // Both keys are tried whatever the entry's type, so one entry can yield two files; a key with an
  // empty value counts as absent.
  std::vector<std::string> out;
  for (const char* key : {"file", "path"})
    if (auto v = qemu_option(entry, key); v && !v->empty()) out.push_back(*v);
  return out;
}

// A folder shared by an extra argument: -virtfs/-fsdev path=…, or a drive over fat:[rw:]<dir>.
std::optional<std::string> shared_folder(const std::string& option, const std::string& value) {
  // QEMU takes its options with one dash or two, so "--virtfs" is cut to "-virtfs" before the
  // comparisons.
  const std::string opt = option.rfind("--", 0) == 0 ? option.substr(1) : option;
  if (opt == "-virtfs" || opt == "-fsdev") return qemu_option(value, "path");
  if (opt == "-drive" || opt == "-hda" || opt == "-hdb" || opt == "-hdc" || opt == "-hdd" || opt == "-cdrom") {
    // Only -drive carries its file as one option among others; for -hda and its kin the whole
    // value is the file.
    std::string file = opt == "-drive" ? qemu_option(value, "file").value_or("") : value;
    if (file.rfind("fat:", 0) != 0) return std::nullopt;
    // fat:[floppy:][rw:][12|16|32:]<dir>: the folder is what follows the last of them.
    std::string rest = file.substr(4);
    // Prefixes are stripped in whatever order they come, round after round until none matches:
    // "fat:floppy:rw:/srv/a" gives "floppy:rw:/srv/a", then "/srv/a".
    for (bool again = true; again;) {
      again = false;
      for (const char* prefix : {"floppy:", "rw:", "12:", "16:", "32:"})
        if (rest.rfind(prefix, 0) == 0) {
          rest = rest.substr(std::string(prefix).size());
          again = true;
        }
    }
    return rest;
  }
  return std::nullopt;
}

// Compares spelling only, with nothing looked up on disk. Normalising first turns "/vm/a/../b"
// into "/vm/b", which is not inside "/vm/a". The character after the prefix must be a slash, or
// "/vm/ab" would pass as inside "/vm/a"; a folder that itself ends in a slash needs no such check.
bool lexically_inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string p = std::filesystem::path(path).lexically_normal().string();
  const std::string f = std::filesystem::path(folder).lexically_normal().string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f.back() == '/' || p[f.size()] == '/'));
}

// Accepts a single path component of 1 to 255 bytes: no slash or backslash, no control character,
// and no leading dot, which also shuts out hidden names.
bool plain_name(const std::string& n) {
  if (n.empty() || n.size() > 255 || n == "." || n == ".." || n.front() == '.') return false;
  return std::none_of(n.begin(), n.end(), [](char ch) {
    return ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
  });
}

}  // namespace

ImportExtras import_extras(const json& config, const std::string& folder, const std::vector<std::string>& host_firmware,
                           const std::function<std::string(const std::string&)>& real) {
  ImportExtras out;
  out.extra_args = cv::json_text_items(config, "extra_args");
  out.extra_devices = cv::json_text_items(config, "extra_devices");
  for (const auto& nic : cv::json_array_member(config, "nics"))
    for (const auto& f : cv::json_array_member(nic, "forwards"))
      if (f.is_object() && open_forward(f))
        out.open_forwards.push_back(cv::json_text_or_empty(f, "host_addr") + ":" + number_text(f, "host_port") +
                                    " \xE2\x86\x92 " + number_text(f, "guest_port"));
  // Looks at neighbouring pairs, an option and its value; writing the bound as i + 1 keeps an
  // empty list from wrapping below zero. After a match the value is skipped as well, so it isn't
  // taken for the next option.
  for (std::size_t i = 0; i + 1 < out.extra_args.size(); ++i)
    if (auto dir = shared_folder(out.extra_args[i], out.extra_args[i + 1])) {
      out.shared_folders.push_back(*dir);
      ++i;
    }

  const std::string home = real ? real(folder) : folder;
  std::set<std::string> listed;
  // A file counts as the folder's own only if both its spelling and its resolved path lie inside.
  // A link in the folder that points elsewhere fails the second test and is listed. `listed` drops
  // repeats while the list keeps the order of first sight, and the path is shown as the
  // configuration spells it.
  auto check = [&](const std::string& file) {
    if (file.empty() || file.front() != '/') return;  // relative ones are the folder's own
    if (std::find(host_firmware.begin(), host_firmware.end(), file) != host_firmware.end()) return;
    const std::string resolved = real ? real(file) : file;
    if (lexically_inside(resolved, home) && lexically_inside(file, folder)) return;
    if (listed.insert(file).second) out.outside_files.push_back(file);
  };
  for (const char* list : {"disks", "cdroms"})
    for (const auto& d : cv::json_array_member(config, list)) check(cv::json_text_or_empty(d, "file"));
  const json& firmware = cv::json_object_member(config, "firmware");
  check(cv::json_text_or_empty(firmware, "code"));
  check(cv::json_text_or_empty(firmware, "vars"));
  for (const auto& entry : cv::json_text_items(config, "smbios"))
    for (const auto& file : smbios_files(entry)) check(file);
  return out;
}

// With `only_filled`, empty lists leave no key behind; without it every key is written, if need be
// with an empty array.
void add_extras_members(json& out, const ImportExtras& extras, bool only_filled) {
  auto add = [&](const char* key, const std::vector<std::string>& list) {
    if (!only_filled || !list.empty()) out[key] = list;
  };
  add("extra_args", extras.extra_args);
  add("extra_devices", extras.extra_devices);
  add("open_forwards", extras.open_forwards);
  add("shared_folders", extras.shared_folders);
  add("outside_files", extras.outside_files);
}

// Forwards with an empty or loopback address are left untouched, as they are already reached only
// from this computer.
void bind_forwards_to_loopback(json& config) {
  each_forward(config, [](json& f) {
    if (open_forward(f)) f["host_addr"] = "127.0.0.1";
  });
}

void autostart_off(json& config) {
  if (json* b = object_member(config, "behaviour")) (*b)["autostart"] = false;
}

std::optional<json> read_found_config(std::string_view text, const std::string& folder,
                                      const std::function<bool()>& has_nvram) {
  // Parsing with exceptions off yields a discarded value for broken text, so a stray config.json
  // ends as nullopt below and not as a throw.
  json config = json::parse(text, nullptr, false);
  const json* disks = cv::json_member(config, "disks");
  if (!cv::json_text(config, "name") || !disks || !disks->is_array()) return std::nullopt;
  for (const char* list : {"disks", "cdroms"}) {
    if (!config.contains(list) || !config[list].is_array()) continue;
    for (auto& d : config[list]) {
      std::string file = cv::json_text_or_empty(d, "file");
      // "disk.qcow2" in "/vm/a" becomes "/vm/a/disk.qcow2"; an empty file, a drive with nothing in
      // it, stays empty.
      if (!file.empty() && file.front() != '/') d["file"] = folder + "/" + file;
    }
  }
  if (json* fw = object_member(config, "firmware")) {
    // `has_nvram` is called only for a uefi kind with no vars named, so other machines don't cost
    // a look for the file.
    std::string vars = cv::json_text_or_empty(*fw, "vars");
    if (!vars.empty() && vars.front() != '/') (*fw)["vars"] = folder + "/" + vars;
    // The machine's own NVRAM stays where it is, with its settings.
    if (vars.empty() && cv::json_text_or_empty(*fw, "kind").rfind("uefi", 0) == 0 && has_nvram()) (*fw)["vars"] = folder + "/nvram.fd";
  }
  return config;
}

cv::Result<ExportManifest, std::string> read_export_manifest(std::string_view text) {
  json manifest = json::parse(text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("config") || !manifest["config"].is_object())
    return cv::make_error(std::string("corrivan-export.json in that folder isn't readable."));
  // A manifest with no format_version is refused just like one whose version isn't 1.
  if (const json* version = cv::json_member(manifest, "format_version"); !version || *version != json(1))
    return cv::make_error(std::string("That export was made by a newer Corrivan."));
  ExportManifest m;
  m.config = std::move(manifest["config"]);
  m.name = cleaned_name(cv::json_text_or_empty(manifest, "name"));
  if (m.name.empty()) m.name = cleaned_name(cv::json_text_or_empty(m.config, "name"));
  static const std::set<std::string> formats{"qcow2", "raw", "vmdk", "vdi", "vhdx"};
  std::set<std::string> seen;
  for (const auto& d : cv::json_array_member(manifest, "disks")) {
    ExportManifestDisk disk{cv::json_text_or_empty(d, "file"), cv::json_text_or_empty(d, "format")};
    // Only files of the export itself: no path out of it.
    if (!plain_name(disk.file) || !seen.insert(disk.file).second)
      return cv::make_error("The export names a disk Corrivan won't read: " + disk.file + ".");
    if (!formats.count(disk.format)) return cv::make_error("The export's disk " + disk.file + " has an unknown format.");
    m.disks.push_back(std::move(disk));
  }
  return m;
}

// Takes its own copy of `config` and returns it stripped, with a line in `notes` for what the user
// may miss. `copied` is matched against each disk's file exactly as written, so both must use the
// same names. Port forwards pass through unchanged; bind_forwards_to_loopback is the separate step
// for them.
ConfinedExport confine_export(json config, const std::vector<std::string>& copied,
                              const std::vector<std::string>& host_firmware) {
  ConfinedExport out;
  // Notes quote strings from the export, so each one passes through sanitize_line.
  auto note = [&](const std::string& text) { out.notes.push_back(sanitize_line(text)); };
  if (!config.is_object()) config = json::object();

  if (config.contains("disks") && config["disks"].is_array()) {
    json kept = json::array();
    std::set<std::string> used;
    for (std::size_t i = 0; i < config["disks"].size(); ++i) {
      json& d = config["disks"][i];
      const std::string file = cv::json_text_or_empty(d, "file");
      const bool copied_here = std::find(copied.begin(), copied.end(), file) != copied.end();
      // Each copied file serves one disk. With "a.qcow2" copied and disks a.qcow2, b.raw, a.qcow2,
      // the first is kept and disks 2 and 3 are noted, numbered by their place in the original
      // list. A disk that names no file is kept.
      if (file.empty() || (copied_here && used.insert(file).second)) {
        kept.push_back(std::move(d));
        continue;
      }
      note("Disk " + std::to_string(i + 1) + " (" + file + ") was left out: it isn't one of the export's own disks.");
    }
    config["disks"] = std::move(kept);
  }
  if (config.contains("cdroms") && config["cdroms"].is_array()) {
    for (std::size_t i = 0; i < config["cdroms"].size(); ++i) {
      json& d = config["cdroms"][i];
      const std::string file = cv::json_text_or_empty(d, "file");
      if (!d.is_object() || !d.contains("file") || d["file"].is_null()) continue;
      if (!file.empty())
        note("CD-ROM " + std::to_string(i + 1) + "'s disc " + file + " was left out: the export doesn't carry it.");
      // The drive itself stays, emptied, so the machine keeps its CD-ROM hardware.
      d["file"] = nullptr;
    }
  }
  if (json* fw = object_member(config, "firmware")) {
    const std::string code = cv::json_text_or_empty(*fw, "code");
    // The firmware code survives only when it is spelled exactly as one of this computer's own
    // UEFI files.
    if (fw->contains("code") && std::find(host_firmware.begin(), host_firmware.end(), code) == host_firmware.end()) {
      if (!code.empty()) note("The firmware " + code + " was left out; this computer's own UEFI firmware is used.");
      fw->erase("code");
    }
    // Without vars the machine uses the nvram.fd in its folder: the export's copy.
    const std::string vars = cv::json_text_or_empty(*fw, "vars");
    if (fw->contains("vars")) {
      if (!vars.empty() && vars != "nvram.fd")
        note("The NVRAM file " + vars + " was left out: the export doesn't carry it.");
      fw->erase("vars");
    }
  }
  if (config.contains("smbios") && config["smbios"].is_array()) {
    json kept = json::array();
    for (auto& entry : config["smbios"]) {
      // Entries that give their values inline are kept, and so are ones that aren't text.
      if (entry.is_string() && !smbios_files(entry.get<std::string>()).empty()) {
        note("The SMBIOS entry " + entry.get<std::string>() + " was left out: it reads a file of this computer.");
        continue;
      }
      kept.push_back(std::move(entry));
    }
    config["smbios"] = std::move(kept);
  }
  // Confirmed by the user or not at all.
  config.erase("extra_args");
  config.erase("extra_devices");
  autostart_off(config);
  out.config = std::move(config);
  return out;
}

}  // namespace cvd
