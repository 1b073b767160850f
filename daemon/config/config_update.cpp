/*
 * Turns a configuration sent by the application into one fit to store. check_config_update runs
 * the steps on the same JSON object, in place: engine-owned members and drive ids are settled
 * against the stored configuration, then paths are expanded and checked, then disk formats are
 * filled in, and last the planner builds an argv from the result. The steps share no state beyond
 * that object and the stored one, which is only read. Problems come back as texts in two lists,
 * errors and warnings; members of an unexpected JSON kind are mostly passed over, not reported.
 */
#include "config/config_update.hpp"

#include "core/control_chars.hpp"
#include "core/machine_path.hpp"
#include "engine/records/json_members.hpp"
#include "core/body_path.hpp"
#include "core/token.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace cvd {

using nlohmann::json;

namespace {

// For these keys the incoming value is never used: keep_engine_owned overwrites it with the stored
// one or removes it.
const char* const kEngineOwned[] = {"uuid", "template", "arch", "created", "cloud_init"};

std::string id_of(const json& drive) { return cv::json_text_or_empty(drive, "id"); }

// Null for an empty id, so a drive sent without one never matches a stored drive that also lacks
// one. The result points at the stored element, so it must not outlive or survive a change of
// `stored`.
const json* stored_drive(const json& stored, const char* list, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& d : cv::json_array_member(stored, list))
    if (id_of(d) == id) return &d;
  return nullptr;
}

}  // namespace

void keep_engine_owned(json& incoming, const json& stored) {
  if (!incoming.is_object()) return;
  for (const char* key : kEngineOwned) {
    if (stored.is_object() && stored.contains(key)) incoming[key] = stored[key];
    else incoming.erase(key);
  }
  // Only drives matched by id are touched. A CD-ROM with an id that isn't stored keeps the file it
  // was sent with, so a new drive can arrive with its disc.
  if (!incoming.contains("cdroms") || !incoming["cdroms"].is_array()) return;
  for (auto& cd : incoming["cdroms"]) {
    const json* before = stored_drive(stored, "cdroms", id_of(cd));
    if (!before) continue;
    // A stored drive without a disc must win too: copying alone would leave the sent file in place
    // and put an ejected disc back.
    if (before->is_object() && before->contains("file")) cd["file"] = (*before)["file"];
    else cd.erase("file");
  }
}

std::string new_drive_id(const std::string& prefix) { return prefix + "-" + random_hex(4); }

void assign_drive_ids(json& incoming, const json& stored) {
  if (!incoming.is_object()) return;
  for (const auto& [list, prefix] : {std::pair{"disks", "disk"}, std::pair{"cdroms", "cd"}}) {
    if (!incoming.contains(list) || !incoming[list].is_array()) continue;
    // Ids already met in this list. Two incoming disks that both carry one stored id would
    // otherwise both count as known: the first keeps it, the second gets a new one.
    std::vector<std::string> seen;
    for (auto& d : incoming[list]) {
      if (!d.is_object()) continue;
      std::string id = id_of(d);
      // An id the application made up is replaced as well, since only stored ids are accepted. Its
      // well-formedness plays no part here.
      bool known = stored_drive(stored, list, id) && std::find(seen.begin(), seen.end(), id) == seen.end();
      if (!known) {
        id = new_drive_id(prefix);
        d["id"] = id;
      }
      seen.push_back(id);
    }
  }
}

std::string qemu_drive_id(const json& drive, const std::string& fallback_prefix, std::size_t index) {
  std::string id = id_of(drive);
  // The same rule as qemu_id_ok in qemu_argv.cpp: a letter, then up to 62 letters, digits, '_',
  // '.' or '-'. Keep both alike, or this name stops matching the one on the command line. With
  // prefix "disk" and index 0, the id "7a" gives "disk0".
  bool ok = !id.empty() && id.size() <= 63 && std::isalpha(static_cast<unsigned char>(id[0])) &&
            std::all_of(id.begin(), id.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
            });
  return ok ? id : fallback_prefix + std::to_string(index);
}

// `error` is written on failure without a null check, so callers must pass a string. "disk.img" is
// told to be a full path; "/..." or "~/..." that still fails is called unusable.
std::optional<std::string> checked_body_path(const std::string& path, const std::string& what, std::string* error) {
  if (auto p = body_path(path)) return p;
  // Why it failed, in the words of the member it came from.
  bool full = path.rfind("~/", 0) == 0 || (!path.empty() && path.front() == '/');
  *error = full ? what + " isn't a usable path." : what + " must be a full path, starting with /.";
  return std::nullopt;
}

std::vector<std::string> check_config_paths(json& config, const std::string& machine_dir) {
  std::vector<std::string> errors;
  if (!config.is_object()) return errors;
  // Checks one member and writes the expanded path back into the configuration, so later steps see
  // the full form. Absent members and members that aren't texts are skipped.
  auto check = [&](json& holder, const char* key, const std::string& what) {
    if (!holder.is_object() || !holder.contains(key) || !holder[key].is_string()) return;
    std::string value = holder[key].get<std::string>();
    if (value.empty()) return;  // "" means none, or the default
    std::string error;
    if (auto p = checked_body_path(value, what, &error)) holder[key] = *p;
    else errors.push_back(error);
  };
  for (const auto& [list, label] : {std::pair{"disks", "Disk"}, std::pair{"cdroms", "CD-ROM"}}) {
    if (!config.contains(list) || !config[list].is_array()) continue;
    // Labels count from 1, as the application's user does: index 0 reads "Disk 1's file" or
    // "CD-ROM 1's disc".
    for (std::size_t i = 0; i < config[list].size(); ++i)
      check(config[list][i], "file",
            std::string(label) + " " + std::to_string(i + 1) + (std::string(list) == "disks" ? "'s file" : "'s disc"));
  }
  if (config.contains("firmware") && config["firmware"].is_object()) {
    json& fw = config["firmware"];
    check(fw, "code", "The firmware file");
    std::string vars = cv::json_text_or_empty(fw, "vars");
    if (!vars.empty() && vars.front() != '/') {
      // A relative NVRAM file stays inside the machine folder, links included.
      namespace fs = std::filesystem;
      bool inside = !has_control(vars);
      // A ".." is refused even where it would resolve to a place inside, as in "a/../nvram.fd".
      for (const auto& part : fs::path(vars))
        if (part == "..") inside = false;
      std::error_code ec;
      fs::path real = fs::weakly_canonical(fs::path(machine_dir) / vars, ec);
      fs::path base = fs::weakly_canonical(machine_dir, ec);
      // The trailing slash makes the prefix test stop at a folder boundary: without it, base
      // "/vms/a" would also accept "/vms/ab/nvram.fd".
      std::string r = real.string(), b = base.string() + "/";
      if (ec || r.compare(0, b.size(), b) != 0) inside = false;
      if (!inside) errors.push_back("The NVRAM file (firmware.vars) must stay inside the machine's folder.");
    } else {
      check(fw, "vars", "The NVRAM file");
    }
  }
  return errors;
}

// For each disk that is an object, detected_format ends up taken from the stored drive, taken from
// the probe, or erased. The value the application sent is never kept.
void settle_disk_formats(json& incoming, const json& stored, const std::string& machine_dir, const FormatProbe& probe,
                         std::vector<std::string>* warnings) {
  if (!incoming.is_object() || !incoming.contains("disks") || !incoming["disks"].is_array()) return;
  for (std::size_t i = 0; i < incoming["disks"].size(); ++i) {
    json& d = incoming["disks"][i];
    if (!d.is_object()) continue;
    if (!cv::json_text_or_empty(d, "format").empty()) {
      d.erase("detected_format");
      continue;
    }
    std::string file = cv::json_text_or_empty(d, "file");
    if (file.empty()) {
      d.erase("detected_format");
      continue;
    }
    const json* before = stored_drive(stored, "disks", id_of(d));
    // Reuses the earlier answer only while id and file text are both unchanged; a changed path is
    // probed again, and so is a disk whose last probe gave nothing.
    if (before && cv::json_text_or_empty(*before, "file") == file && !cv::json_text_or_empty(*before, "detected_format").empty()) {
      d["detected_format"] = (*before)["detected_format"];
      continue;
    }
    std::string error;
    // A file relative to the machine folder is resolved for the probe only; the configuration
    // keeps it as written.
    auto format = probe(path_in(file, machine_dir), &error);
    if (format) {
      d["detected_format"] = *format;
    } else {
      d.erase("detected_format");
      if (!error.empty() && warnings)
        warnings->push_back("Disk " + std::to_string(i + 1) + "'s format couldn't be read: " + error);
    }
  }
}

ConfigCheck check_config_update(json& incoming, const json& stored, const std::string& machine_dir,
                                const FormatProbe& probe, const ConfigPlanner& plan) {
  ConfigCheck out;
  keep_engine_owned(incoming, stored);
  assign_drive_ids(incoming, stored);
  out.errors = check_config_paths(incoming, machine_dir);
  // Probing opens the disk files, so it waits until the paths have passed.
  if (out.errors.empty()) settle_disk_formats(incoming, stored, machine_dir, probe, &out.warnings);
  // The plan is built even after path errors, so one answer carries those and the planner's own
  // errors together.
  ArgvPlan argv = plan(incoming);
  // config_errors leaves out the host errors, which would otherwise appear here and again among
  // the warnings added next.
  for (auto& e : config_errors(argv)) out.errors.push_back(std::move(e));
  out.warnings.insert(out.warnings.end(), argv.host_errors.begin(), argv.host_errors.end());
  out.warnings.insert(out.warnings.end(), argv.warnings.begin(), argv.warnings.end());
  return out;
}

}  // namespace cvd
