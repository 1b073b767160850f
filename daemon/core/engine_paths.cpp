/*
 * Works out the engine's folders from the environment alone; nothing is created or checked on
 * disk.
 */
#include "core/engine_paths.hpp"

#include <cstdlib>

namespace cvd {

namespace {
std::filesystem::path xdg_home(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  // An empty or relative value counts as unset: XDG_CACHE_HOME=tmp with HOME=/home/u gives
  // /home/u/.cache, so the result doesn't depend on the working folder.
  if (v && *v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / fallback_under_home;
}
}  // namespace

EnginePaths resolve_engine_paths(const std::filesystem::path& run_dir) {
  EnginePaths p;
  p.run_dir = run_dir;
  p.config_dir = xdg_home("XDG_CONFIG_HOME", ".config") / "corrivan";
  p.state_dir = xdg_home("XDG_STATE_HOME", ".local/state") / "corrivan";
  p.cache_dir = xdg_home("XDG_CACHE_HOME", ".cache") / "corrivan";
  p.data_dir = xdg_home("XDG_DATA_HOME", ".local/share") / "corrivan";
  return p;
}

}  // namespace cvd
