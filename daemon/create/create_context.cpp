/*
 * Covers the two ends of making an imported machine and the view of this computer that planning
 * works from. An import first gets a reserved id and a marked folder, with its own name or the
 * first free variant of it. Once the folder has its contents, register_new_machine writes the
 * configuration, completes the folder and adds the machine. host() is separate: it packs facts and
 * functions of the engine into the CreateHost that plan_creation reads.
 */
#include "create/create_context.hpp"

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/token.hpp"
#include "core/utc_time.hpp"
#include "create/cloud_init_seed.hpp"
#include "create/outside_image.hpp"
#include "format/text_transforms.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "jobs/job_folder.hpp"
#include "vm/vm_registry.hpp"

#include <cerrno>
#include <ctime>
#include <memory>
#include <sys/stat.h>

namespace cvd {

using nlohmann::json;

CreateContext::CreateContext(EngineContext& c, VmRegistry& m)
    : ctx(c), machines(m), caps(c.paths.caps_dir()), found(c, m) {}

CreateHost CreateContext::host() const {
  // The facts are a copy: a rescan meanwhile can't change them under a plan.
  auto facts = std::make_shared<HostFacts>(ctx.host.facts());
  CreateHost h;
  h.facts = facts.get();
  h.machines_dir = ctx.paths.machines_dir().string();
  VmRegistry& registry = machines;
  // h.facts is a bare pointer into the copy. The lambda never uses its captured shared_ptr;
  // holding it is what keeps the copy alive as long as this CreateHost.
  h.taken = [&registry, facts](const std::string& id, const std::string& name) { return registry.taken(id, name); };
  h.is_regular_file = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  h.image_info = read_outside_image;
  h.disc_boot = read_disc_boot_file;
  h.hash_password = [](const std::string& pw) { return hash_password(pw); };
  h.new_uuid = random_uuid;
  h.now_iso = iso8601_utc_now;
  return h;
}

std::optional<std::pair<std::string, std::string>> make_import_folder(CreateContext& c, const std::string& name,
                                                                      bool hold_name) {
  std::string base = cv::slugify(name);
  if (base.empty()) base = "vm";
  const std::string vms = c.ctx.paths.machines_dir().string();
  for (int n = 1; n < 10000; ++n) {
    std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    // The cut leaves room for the suffix, so an id stays within 64 characters: a 70-letter base
    // gives 64 letters at n = 1, and 61 letters plus "-12" at n = 12.
    std::string id = base.substr(0, 64 - suffix.size()) + suffix;
    if (!c.machines.reserve(id, hold_name ? name : "")) {
      if (hold_name && c.machines.taken("", name)) return std::nullopt;  // the name went meanwhile
      continue;
    }
    std::string dir = vms + "/" + id;
    // Marked from the start: a kill before the machine is registered leaves a folder
    // the next start removes, not one that takes the id for ever.
    const int err = make_marked_folder(dir, "import " + id);
    if (err == 0) {
      job_step("import:folder-made", nullptr, id);
      return std::make_pair(id, dir);
    }
    // Released before the next try or the return, or an id without a machine would stay reserved.
    // Only an existing folder is worth another number.
    c.machines.release(id);
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ImportFolder> make_import_folder_free_name(CreateContext& c, const std::string& name) {
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = n == 1 ? name : name + " " + std::to_string(n);
    if (c.machines.taken("", candidate)) continue;
    if (auto folder = make_import_folder(c, candidate, true)) return ImportFolder{folder->first, folder->second, candidate};
    if (!c.machines.taken("", candidate)) return std::nullopt;  // no folder for a free name: give up
  }
  return std::nullopt;
}

cv::Result<cv::Unit, std::string> register_new_machine(CreateContext& c, const std::string& id, const std::string& folder,
                                                       const json& config) {
  // The registry hears of the machine last, so a failed write or completion never leaves one
  // registered without its configuration. Invalid UTF-8 is replaced in the dump, which would
  // otherwise throw.
  auto written = write_file_atomically(folder + "/config.json",
                                       config.dump(2, ' ', false, json::error_handler_t::replace), 0600);
  if (!written.ok()) return written;
  // A job's folder is complete now: the next engine keeps it whatever happens.
  if (!complete_job_folder(folder)) return cv::make_error("couldn't complete " + folder);
  c.machines.add(id, folder, config);
  c.found.invalidate();
  return cv::Unit{};
}

json json_texts(const std::vector<std::string>& texts) {
  json a = json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

Reply field_error(const std::string& message, const std::string& field) { return Reply::error(400, message, field); }

}  // namespace cvd
