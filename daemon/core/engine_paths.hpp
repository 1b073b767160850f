#pragma once
// Where the engine keeps its files, resolved once at start-up.

#include <filesystem>

namespace cvd {

struct EnginePaths {
  std::filesystem::path run_dir;     // private 0700 folder holding engine.json, engine.lock, vms/<h>/
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME/corrivan (settings.json, tls/)
  std::filesystem::path state_dir;   // $XDG_STATE_HOME/corrivan (jobs.json)
  std::filesystem::path cache_dir;   // $XDG_CACHE_HOME/corrivan (caps/)
  std::filesystem::path data_dir;    // settings `data_dir`; holds vms/, images/, bases/ (0700)
};

// The XDG homes (variable when absolute, else under $HOME); `data_dir` is the default one.
EnginePaths resolve_engine_paths(const std::filesystem::path& run_dir);

}  // namespace cvd
