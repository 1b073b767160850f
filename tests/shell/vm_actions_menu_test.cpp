/*
 * Checks what a machine's actions menu offers in a given state and which folder its Show in Files
 * entry opens. The menu test flattens the entries into one string, so section, label, order and
 * enabled state are compared at once. The folder test hands in its own existence check in place of
 * the file system. Both walk a table and trace each row, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/records/vm_summary.hpp"
#include "shell/vm_actions_menu.hpp"

namespace cv {
namespace {

std::string describe(const std::vector<VmMenuEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += ", ";
    text += std::to_string(e.section) + ":" + e.label + (e.enabled ? "" : " (off)");
  }
  return text;
}

TEST(VmActionsMenu, OffersWhatTheStateAllows) {
  struct Case {
    const char* name;
    std::string state;
    bool console;
    std::optional<std::string> engine;
    std::string expected;
  };
  // With a console, a crashed machine keeps Open console but disabled, while a stopped one without
  // a console has no such entry at all.
  const std::vector<Case> cases = {
      {"stopped without console", "stopped", false, {}, "1:Start, 2:Settings…, 2:Show in Files"},
      {"running with console", "running", true, {},
       "1:Open console, 1:Shut down, 1:Reset, 1:Force stop, 2:Settings…, 2:Show in Files"},
      {"running under vz has no reset", "running", true, "vz",
       "1:Open console, 1:Shut down, 1:Force stop, 2:Settings…, 2:Show in Files"},
      {"stuck", "stuck", true, {}, "1:Relaunch, 1:Open console, 1:Force stop, 2:Settings…, 2:Show in Files"},
      {"crashed with console", "crashed", true, {}, "1:Start, 1:Open console (off), 2:Settings…, 2:Show in Files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmSummary summary;
    summary.id = "m";
    summary.name = "m";
    summary.state = cv::MachineState::from_wire(c.state);
    summary.console = c.console;
    summary.engine = c.engine;
    EXPECT_EQ(describe(vm_menu_entries(&summary)), c.expected);
  }
  // Without a summary the state is unknown, yet Force stop and the second section are still
  // offered.
  EXPECT_EQ(describe(vm_menu_entries(nullptr)), "1:Force stop, 2:Settings…, 2:Show in Files");
}

TEST(VmActionsMenu, ShowInFilesOpensTheMachineFolderOrTheLibrary) {
  const nlohmann::json settings = {{"data_dir", "/lib"}};
  auto exists = [](const std::string& path) { return path == "/lib/vms/present"; };
  struct Case {
    nlohmann::json settings;
    std::string id;
    std::optional<std::string> expected;
  };
  // A valid id whose folder is absent falls back to the library, whereas a rejected id gives
  // nothing at all. The accented id therefore expects "/lib", which shows it was accepted. A null,
  // empty or non-string data_dir also gives nothing.
  const std::vector<Case> cases = {
      {settings, "present", "/lib/vms/present"},
      {settings, "deleted", "/lib"},
      {settings, ".hidden", std::nullopt},
      {settings, "a/b", std::nullopt},
      {settings, "..", std::nullopt},
      {settings, "", std::nullopt},
      {settings, "Gast-\xC3\xA9t\xC3\xA9_1.2", "/lib"},  // Unicode letters are fine
      {nlohmann::json(), "present", std::nullopt},
      {nlohmann::json{{"data_dir", ""}}, "present", std::nullopt},
      {nlohmann::json{{"data_dir", 5}}, "present", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.settings.dump());
    EXPECT_EQ(vm_folder_to_open(c.settings, c.id, exists), c.expected);
  }
}

}  // namespace
}  // namespace cv
