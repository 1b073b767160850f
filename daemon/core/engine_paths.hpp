#pragma once
// Where the engine keeps its files, resolved once at start-up. Every path of the
// engine's own tree is named here and nowhere else.

#include <filesystem>
#include <string>

namespace cvd {

struct EnginePaths {
  std::filesystem::path run_dir;     // private 0700 folder holding engine.json, engine.lock, vms/<h>/
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME/corrivan (settings.json, tls/)
  std::filesystem::path state_dir;   // $XDG_STATE_HOME/corrivan (jobs.json)
  std::filesystem::path cache_dir;   // $XDG_CACHE_HOME/corrivan (caps/)
  std::filesystem::path data_dir;    // settings `data_dir`; holds vms/, images/, bases/ (0700)

  std::filesystem::path handoff_file() const { return run_dir / "engine.json"; }
  std::filesystem::path lock_file() const { return run_dir / "engine.lock"; }
  // The machines' runtime folders, run/vms/<h>/ (vm/runtime_dir.hpp names <h>).
  std::filesystem::path runtime_root() const { return run_dir / "vms"; }
  std::filesystem::path install_log() const { return run_dir / "install-qemu.log"; }
  std::filesystem::path settings_file() const { return config_dir / "settings.json"; }
  std::filesystem::path tls_dir() const { return config_dir / "tls"; }
  std::filesystem::path jobs_file() const { return state_dir / "jobs.json"; }
  std::filesystem::path caps_dir() const { return cache_dir / "caps"; }
  std::filesystem::path probes_file() const { return cache_dir / "qemu-probes.json"; }
  std::filesystem::path machines_dir() const { return data_dir / "vms"; }
  std::filesystem::path machine_dir(const std::string& id) const { return machines_dir() / id; }
  std::filesystem::path images_dir() const { return data_dir / "images"; }
  std::filesystem::path bases_dir() const { return data_dir / "bases"; }
};

// The XDG homes (variable when absolute, else under $HOME); `data_dir` is the default one.
EnginePaths resolve_engine_paths(const std::filesystem::path& run_dir);

}  // namespace cvd
