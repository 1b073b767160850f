#pragma once
// The linked clone's switch, made safe against the engine being killed at any
// moment. Before anything moves, an intent record (data_dir/bases/clone-<job>.json)
// says which disks go where. Each step can be done again: the source disk moves
// to its base (rename, or a copy and then the unlink), its overlay is made under
// a temporary name and renamed into place, the clone's folder is completed
// (config.json written, its unfinished marker removed: the commit), then the
// source's configuration says qcow2 and the bases are indexed. At start, an intent
// left behind is finished when its clone was committed and undone otherwise, so
// a kill leaves either the source as it was or both machines complete.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace cvd {

class BaseIndex;

struct LinkedDisk {
  std::size_t index = 0;  // in the source's `disks`
  std::string path;       // the source's disk, absolute
  std::string format;     // its format before
  unsigned mode = 0600;   // its mode before
  std::string base;       // data_dir/bases/<uuid>.qcow2
  std::string target;     // the clone's overlay
};

struct LinkedClone {
  std::string job;
  std::string source_id;
  std::string source_folder;
  std::string clone_id;
  std::string clone_folder;
  std::vector<LinkedDisk> disks;
};

std::filesystem::path linked_clone_intent_file(const std::filesystem::path& bases_dir, const std::string& job);
// Written (atomically, synced) before the first disk moves. An error text on failure.
std::string write_linked_clone_intent(const std::filesystem::path& bases_dir, const LinkedClone& clone);

// The temporary name of a source's overlay until it is renamed over the source's path.
std::string source_overlay_temp(const LinkedDisk& disk, const std::string& job);

// Whether the clone's folder is complete: the point after which it is finished, not undone.
bool linked_clone_committed(const LinkedClone& clone);

// Puts every source disk back (removing overlays, bases and the clone's unfinished
// folder) and drops the intent record.
void undo_linked_clone(const std::filesystem::path& bases_dir, const LinkedClone& clone);

// After the commit: bases read-only and indexed for both machines, the intent gone.
// The source's configuration is the caller's (in the engine it belongs to the machine).
void index_linked_clone(BaseIndex& bases, const LinkedClone& clone);

// Sets the source's disks to qcow2 in a configuration.
void point_source_at_overlays(nlohmann::json& config, const LinkedClone& clone);

// At engine start, before the machines are read: every intent left behind is
// finished (the source's config.json is written here) or undone.
void recover_linked_clones(const std::filesystem::path& bases_dir, BaseIndex& bases);

}  // namespace cvd
