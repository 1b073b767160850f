#pragma once
// What the creation and import calls share: the engine, the machines, the
// found-folder cache, and the steps every new machine goes through.

#include "config/caps_cache.hpp"
#include "create/create_plan.hpp"
#include "create/found_folders.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvd {

struct EngineContext;
struct Reply;
class VmRegistry;

struct CreateContext {
  CreateContext(EngineContext& c, VmRegistry& m);
  EngineContext& ctx;
  VmRegistry& machines;
  CapsCache caps;
  FoundFolderCache found;

  // This computer as plan_creation sees it.
  CreateHost host() const;
};

// A new machine folder for an import: the name's id, "vm" when it has none, then
// -2, -3…, reserved in the registry and made marked unfinished (jobs/job_folder.hpp;
// a folder already there moves on to the next) until register_new_machine. With `hold_name` the name is reserved too, and nothing
// comes back once another machine has it. Nothing when none could be made.
std::optional<std::pair<std::string, std::string>> make_import_folder(CreateContext& c, const std::string& name,
                                                                      bool hold_name = false);

struct ImportFolder {
  std::string id, dir;
  std::string name;  // the name the machine gets
};
// For an import that can't be renamed before it is made: the first of "name",
// "name 2", "name 3"… no machine has, held with its folder (make_import_folder),
// so the library never shows one name twice.
std::optional<ImportFolder> make_import_folder_free_name(CreateContext& c, const std::string& name);

// Writes config.json into the folder and registers the machine (its first vm
// event); the found-folder cache no longer holds.
cv::Result<cv::Unit, std::string> register_new_machine(CreateContext& c, const std::string& id,
                                                       const std::string& folder, const nlohmann::json& config);

nlohmann::json json_texts(const std::vector<std::string>& texts);

// A refusal with its field.
Reply field_error(const std::string& message, const std::string& field);

void register_create_routes(CreateContext& c);
void register_import_routes(CreateContext& c);
void register_folder_import_routes(CreateContext& c);

}  // namespace cvd
