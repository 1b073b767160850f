/*
 * Chooses a folder path by falling through environment variables until one is set and non-empty,
 * then tidies the slashes where a base and a suffix meet.
 */
#include "engine/records/run_folder.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace cv {
namespace {

std::optional<std::string> run_folder_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// "a/" + "b" and "a" + "/b" both give "a/b".
std::string run_folder_join(std::string a, std::string_view b) {
  while (a.size() > 1 && a.ends_with('/')) a.pop_back();
  // A base of "/" keeps its slash, so "/" and "corrivan" give "/corrivan"; an empty base gets
  // none, which leaves a relative path.
  if (!a.empty() && !a.ends_with('/')) a += '/';
  while (b.starts_with('/')) b.remove_prefix(1);
  a += b;
  return a;
}

}  // namespace

std::string run_folder_path() {
  // Returned as given, with no slash trimming and no subfolder added.
  if (auto d = run_folder_env("CORRIVAN_RUN_DIR")) return *d;
  if (auto x = run_folder_env("XDG_RUNTIME_DIR")) {
    if (auto f = run_folder_env("FLATPAK_ID")) return run_folder_join(run_folder_join(*x, "app"), *f);
    return run_folder_join(*x, "corrivan");
  }
  if (auto h = run_folder_env("HOME")) return run_folder_join(*h, ".local/state/corrivan");
  return run_folder_join(run_folder_env("TMPDIR").value_or("/tmp"), "corrivan");
}

}  // namespace cv
