/*
 * Keeps the record of a linked clone in progress and, working from it, either puts the source's
 * disks back or completes the switch. recover_linked_clones reads each record at start and asks
 * linked_clone_committed which way to go: undo_linked_clone, or an edit of the source's
 * configuration followed by index_linked_clone. Both ways delete the record last, so work that is
 * cut short is taken up again at the next start. That is why the steps must cope with finding
 * themselves partly or wholly done.
 */
#include "storage/linked_clone.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "jobs/job_folder.hpp"
#include "storage/base_index.hpp"
#include "storage/file_copy.hpp"
#include "storage/qcow2_header.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

// The keys must match those read by intent_from_json, possibly in a later run of the engine.
json intent_json(const LinkedClone& c) {
  json disks = json::array();
  for (const auto& d : c.disks)
    disks.push_back({{"index", d.index}, {"path", d.path}, {"format", d.format}, {"mode", d.mode}, {"base", d.base},
                     {"target", d.target}});
  return {{"job", c.job},           {"source_id", c.source_id}, {"source_folder", c.source_folder},
          {"clone_id", c.clone_id}, {"clone_folder", c.clone_folder}, {"disks", disks}};
}

// All or nothing: a missing key or a wrong type in one disk rejects the whole record, since acting
// on a partial list would leave the other disks where they are.
std::optional<LinkedClone> intent_from_json(const json& j) {
  if (!j.is_object() || !j.contains("disks") || !j["disks"].is_array()) return std::nullopt;
  LinkedClone c;
  try {
    c.job = j.at("job").get<std::string>();
    c.source_id = j.at("source_id").get<std::string>();
    c.source_folder = j.at("source_folder").get<std::string>();
    c.clone_id = j.at("clone_id").get<std::string>();
    c.clone_folder = j.at("clone_folder").get<std::string>();
    for (const auto& d : j["disks"]) {
      LinkedDisk disk;
      disk.index = d.at("index").get<std::size_t>();
      disk.path = d.at("path").get<std::string>();
      disk.format = d.at("format").get<std::string>();
      disk.mode = d.at("mode").get<unsigned>();
      disk.base = d.at("base").get<std::string>();
      disk.target = d.at("target").get<std::string>();
      c.disks.push_back(std::move(disk));
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // An empty clone folder would make the checks for a commit look at "/config.json", and the job
  // is needed to name the overlays and the record.
  if (c.job.empty() || c.clone_folder.empty()) return std::nullopt;
  return c;
}

// lstat looks at the name itself, so a link whose target is gone still counts as present.
bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The base back at the source's path, never over a file there: a rename, or across
// filesystems a copy under a temporary name renamed into place before the base goes.
bool put_back(const LinkedDisk& d) {
  ::chmod(d.base.c_str(), d.mode);
  // The kernel refuses an existing target in the same step as the rename, which leaves no gap as a
  // separate check would.
  if (::renameat2(AT_FDCWD, d.base.c_str(), AT_FDCWD, d.path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) {
    log_error("clone", "couldn't put back " + d.path + ": " + std::strerror(errno));
    return false;
  }
  // Beside the final path, so that the second rename stays within one filesystem. The leftover of
  // an earlier attempt is removed first because copy_file_new accepts only a new name.
  const std::string temp = d.path + ".restoring";
  ::unlink(temp.c_str());
  std::string error;
  // A kill after this rename leaves both files. The next undo then finds a source that isn't
  // backed by the base, and drops the base as a copy.
  if (!copy_file_new(d.base, temp, d.mode, &error) ||
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, d.path.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(temp.c_str());
    log_error("clone", "couldn't put back " + d.path + (error.empty() ? "" : ": " + error));
    return false;
  }
  ::unlink(d.base.c_str());
  return true;
}

}  // namespace

// The scan in recover_linked_clones looks for this prefix and suffix: job "a1" gives
// clone-a1.json.
std::filesystem::path linked_clone_intent_file(const std::filesystem::path& bases_dir, const std::string& job) {
  return bases_dir / ("clone-" + job + ".json");
}

// An empty string means success.
std::string write_linked_clone_intent(const std::filesystem::path& bases_dir, const LinkedClone& clone) {
  if (auto made = make_private_dirs(bases_dir); !made.ok()) return made.error();
  auto w = write_file_atomically(linked_clone_intent_file(bases_dir, clone.job), intent_json(clone).dump(2));
  return w.ok() ? std::string() : w.error();
}

// Undo works out the same name from the record alone. For job "a1", disk0.qcow2 gives
// disk0.qcow2.overlay-a1 in the same folder, so renaming it over the disk stays on one filesystem.
std::string source_overlay_temp(const LinkedDisk& disk, const std::string& job) {
  return disk.path + ".overlay-" + job;
}

// All three must hold: a real folder rather than a link, a config.json in it, and no unfinished
// marker.
bool linked_clone_committed(const LinkedClone& clone) {
  struct stat st{};
  return ::lstat(clone.clone_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         present(clone.clone_folder + "/config.json") && !present(clone.clone_folder + "/" + kUnfinishedMarker);
}

void undo_linked_clone(const std::filesystem::path& bases_dir, const LinkedClone& clone) {
  bool all_back = true;
  for (auto it = clone.disks.rbegin(); it != clone.disks.rend(); ++it) {
    const LinkedDisk& d = *it;
    ::unlink(source_overlay_temp(d, clone.job).c_str());
    if (!present(d.base)) continue;  // this disk never moved
    if (present(d.path)) {
      // With both files there, the backing file tells the cases apart. The comparison is of exact
      // text, so the overlay has to be created with the base path just as the record holds it.
      if (qcow2_backing_file(d.path) != d.base) {
        // The source is still the original (a copy across filesystems stopped
        // before its unlink): the base is a copy, whole or not.
        ::chmod(d.base.c_str(), 0600);
        ::unlink(d.base.c_str());
        continue;
      }
      ::unlink(d.path.c_str());  // the source's overlay, never written: nothing started it
    }
    // put_back stands first so that it runs for the remaining disks even after one has failed.
    all_back = put_back(d) && all_back;
  }
  // The marker must name this job, so a folder that belongs to something else is left alone.
  if (marked_by_job(clone.clone_folder, clone.job)) remove_made_tree(clone.clone_folder);
  // Kept when a disk couldn't be put back: the next engine tries again.
  if (all_back) ::unlink(linked_clone_intent_file(bases_dir, clone.job).c_str());
}

void index_linked_clone(BaseIndex& bases, const LinkedClone& clone) {
  // Both machines' overlays read through the base from now on, and a write to it would damage
  // both; hence the read-only mode. The index knows a base by its file name, without the folder.
  for (const auto& d : clone.disks) {
    ::chmod(d.base.c_str(), 0444);
    bases.add_users(std::filesystem::path(d.base).filename().string(), {clone.source_id, clone.clone_id}, clone.source_id);
  }
}

// Applying this twice gives the same result, and recovery relies on that to see whether
// config.json still needs writing.
void point_source_at_overlays(json& config, const LinkedClone& clone) {
  if (!config.contains("disks") || !config["disks"].is_array()) return;
  for (const auto& d : clone.disks) {
    // The list may be shorter than when the record was made; such a disk is skipped.
    if (d.index >= config["disks"].size() || !config["disks"][d.index].is_object()) continue;
    config["disks"][d.index]["format"] = "qcow2";
    // The detected format described the file that is now the base, not the overlay in its place.
    config["disks"][d.index].erase("detected_format");
  }
}

void recover_linked_clones(const std::filesystem::path& bases_dir, BaseIndex& bases) {
  std::error_code ec;
  // Collected first because the handling below adds and removes files in the folder being listed.
  std::vector<std::filesystem::path> intents;
  for (auto it = std::filesystem::directory_iterator(bases_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("clone-") && name.ends_with(".json")) intents.push_back(it->path());
    // A write of the index cut off by a kill.
    if (name.starts_with("index.json.tmp.")) ::unlink(it->path().c_str());
  }
  for (const auto& file : intents) {
    auto text = read_whole_file(file);
    // Parsing is told not to throw: bad text gives a discarded value, which intent_from_json
    // rejects like any other that isn't an object.
    auto clone = intent_from_json(text.ok() ? json::parse(text.value(), nullptr, false) : json());
    if (!clone) {
      log_warn("clone", "ignoring " + file.string() + ", which doesn't read as a clone's record");
      continue;
    }
    if (!linked_clone_committed(*clone)) {
      log_info("clone", "undoing the linked clone of " + clone->source_id + " that an earlier engine left half-made");
      undo_linked_clone(bases_dir, *clone);
      continue;
    }
    log_info("clone", "finishing the linked clone of " + clone->source_id + " into " + clone->clone_id);
    const std::string config_file = clone->source_folder + "/config.json";
    auto source_text = read_whole_file(config_file);
    json config = source_text.ok() ? json::parse(source_text.value(), nullptr, false) : json();
    if (config.is_object()) {
      json next = config;
      point_source_at_overlays(next, *clone);
      if (next != config) {
        // Text that isn't valid UTF-8 is replaced, since dump would otherwise throw.
        if (auto w = write_file_atomically(config_file, next.dump(2, ' ', false, json::error_handler_t::replace));
            !w.ok()) {
          log_error("clone", w.error());
          // The record stays, so the next start tries again before anything is indexed.
          continue;
        }
      }
    }
    index_linked_clone(bases, *clone);
    ::unlink(file.c_str());
  }
}

}  // namespace cvd
