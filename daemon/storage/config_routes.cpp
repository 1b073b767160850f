// PUT api/vms/{id}/config, POST api/vms/{id}/preview, GET api/caps/{install}.

#include "config/argv_setup.hpp"
#include "config/config_update.hpp"
#include "core/engine_context.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "storage/qemu_img.hpp"
#include "storage/storage_context.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sys/stat.h>

namespace cvd {

using nlohmann::json;

namespace {

json texts(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The format qemu-img reads in a file, once, so QEMU never has to guess it
// from a guest-writable image.
std::optional<std::string> probe_format(const std::string& path, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // missing: build_argv says so
  auto info = image_info(path);
  if (!info.ok()) {
    *error = info.error();
    return std::nullopt;
  }
  if (info.value().format.empty()) return std::nullopt;
  return info.value().format;
}

// "{text}." however the text ends.
std::string sentence_end(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + ".";
}

ArgvPaths argv_paths(EngineContext& ctx, const VmMachine& m) {
  return {m.id(), m.folder(), runtime_paths(ctx.paths, m.id()).dir};
}

// PUT api/vms/{id}/config: checked, then stored on the machine's strand.
void store_config(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // Validation may stat files, ask QEMU for caps and qemu-img for formats.
  boost::asio::post(s.ctx.blocking, [&s, m, incoming = std::move(req.body), respond = std::move(respond)]() mutable {
    const HostFacts facts = s.ctx.host.facts();
    const ArgvPaths paths = argv_paths(s.ctx, *m);
    ConfigCheck check = check_config_update(incoming, m->config(), m->folder(), probe_format, [&](const json& c) {
      return plan_argv(c, facts, paths, path_exists, &s.caps);
    });
    const std::vector<std::string>& errors = check.errors;
    const std::vector<std::string>& warnings = check.warnings;
    if (!errors.empty())
      return respond(Reply::json({{"ok", false}, {"errors", texts(errors)}, {"warnings", texts(warnings)}}));
    m->change_config(
        [incoming = std::move(incoming)](const json& current) -> cv::Result<json, Reply> {
          // Media inserted since the check above still win.
          json next = incoming;
          keep_engine_owned(next, current);
          return next;
        },
        [respond, warnings](cv::Result<json, Reply> done) {
          if (!done.ok()) return respond(done.error());
          // The object as stored: with the ids given to new drives and the
          // media inserted meanwhile, so the next save sends them back.
          respond(Reply::json(
              {{"ok", true}, {"errors", json::array()}, {"warnings", texts(warnings)}, {"config", done.value()}}));
        });
  });
}

// POST api/vms/{id}/preview: the command line a configuration would start.
void preview_config(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  boost::asio::post(s.ctx.blocking, [&s, m, config = std::move(req.body), respond = std::move(respond)]() mutable {
    auto path_errors = check_config_paths(config, m->folder());
    if (!path_errors.empty()) return respond(Reply::error(400, path_errors.front()));
    ArgvPlan plan = plan_argv(config, s.ctx.host.facts(), argv_paths(s.ctx, *m), path_exists, &s.caps);
    auto errors = config_errors(plan);
    if (plan.program.empty() && !plan.host_errors.empty()) errors.insert(errors.begin(), plan.host_errors.front());
    if (!errors.empty()) return respond(Reply::error(400, errors.front()));
    std::vector<std::string> warnings = plan.host_errors;
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    respond(Reply::json({{"program", plan.program},
                         {"args", texts(plan.args)},
                         {"command_line", command_line(plan.program, plan.args)},
                         {"warnings", texts(warnings)}}));
  });
}

// GET api/caps/{install}: what a QEMU build offers.
void send_caps(StorageContext& s, Request& req, Respond respond) {
  const std::string id = req.param("install");
  auto install = s.ctx.host.install(id);
  if (!install) return respond(Reply::error(404, "There's no QEMU " + id + "."));
  if (!install->ok)
    return respond(Reply::error(409, "That QEMU doesn't run: " + sentence_end(install->error.value_or("it didn't start"))));
  // Cached and current: answered here, without a trip to the blocking pool.
  if (auto cached = s.caps.peek(*install)) return respond(Reply::json(cached->caps));
  boost::asio::post(s.ctx.blocking, [&s, install = *install, respond = std::move(respond)] {
    auto caps = s.caps.get(install);
    if (!caps.ok()) return respond(Reply::error(409, "That QEMU doesn't run: " + sentence_end(caps.error())));
    respond(Reply::json(caps.value()->caps));
  });
}

}  // namespace

void register_config_routes(StorageContext& s) {
  Router& r = s.ctx.router;
  r.add("PUT", "api/vms/{id}/config", for_machine(s, store_config));
  r.add("POST", "api/vms/{id}/preview", for_machine(s, preview_config));
  r.add("GET", "api/caps/{install}", [&s](Request& req, Respond respond) { send_caps(s, req, std::move(respond)); });
}

}  // namespace cvd
