// The run folder both programs choose from the environment (engine/records/run_folder.hpp);
// tests/engine/client/discovery_test.cpp starts the engine under the same rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "engine/records/run_folder.hpp"

namespace cv {
namespace {

// The override is taken as it stands, without a folder added. A runtime dir gets corrivan, or app/
// and the Flatpak id when one is set; its trailing slash isn't doubled. Set but empty counts as
// unset.
TEST(RunFolder, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string dir;
  } cases[] = {
      {"override", {{"CORRIVAN_RUN_DIR", "/r"}, {"XDG_RUNTIME_DIR", "/x"}}, "/r"},
      {"runtime dir", {{"XDG_RUNTIME_DIR", "/x/"}}, "/x/corrivan"},
      {"flatpak", {{"XDG_RUNTIME_DIR", "/x"}, {"FLATPAK_ID", "app.C"}}, "/x/app/app.C"},
      {"empty runtime dir falls to home", {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.local/state/corrivan"},
      {"flatpak without runtime dir", {{"FLATPAK_ID", "app.C"}, {"HOME", "/h"}}, "/h/.local/state/corrivan"},
      {"temporary dir", {{"TMPDIR", "/t"}}, "/t/corrivan"},
      {"nothing set", {}, "/tmp/corrivan"},
  };
  // A variable the rule reads must be in this list, or the machine's own value leaks into the
  // cases and isn't put back.
  const char* vars[] = {"CORRIVAN_RUN_DIR", "XDG_RUNTIME_DIR", "FLATPAK_ID", "HOME", "TMPDIR"};
  std::map<std::string, std::optional<std::string>> saved;
  // nullopt keeps "was unset" apart from "was set to empty".
  for (const char* v : vars) saved[v] = std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt;
  for (const auto& c : cases) {
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    // EXPECT rather than ASSERT: a mismatch must not skip the restoring below.
    EXPECT_EQ(run_folder_path(), c.dir) << c.name;
  }
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

}  // namespace
}  // namespace cv
