// api/installs...: the QEMU builds the user adds and removes, rescans, and the QEMU install.
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine_context.hpp"
#include "installs/installs_module.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "installs/qemu_installer.hpp"
#include "installs/user_installs.hpp"
#include "settings/settings_store.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

// Resolves links and dot segments so that two spellings of one program compare equal. When
// canonical fails, for instance because the file is gone, the text comes back unchanged and is
// compared as it stands.
std::string real_path(const std::string& path) {
  std::error_code ec;
  const auto real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

// Takes the list and the default from one snapshot, so the host state never gets a default from
// one version of the settings and a list from another.
void rescan(EngineContext& ctx) {
  const json s = ctx.settings.snapshot();
  ctx.host.rescan(s["installs"], cv::json_text_or_empty(s, "default_install"));
}

json install_list(const EngineContext& ctx) {
  json list = json::array();
  for (const auto& in : ctx.host.facts().installs) list.push_back(install_json(in));
  return list;
}

// POST api/installs, on the blocking pool: probing runs the program.
Reply add_install(EngineContext& ctx, const json& body) {
  if (auto wrong = check_member_type(body, "path", json::value_t::string, "text")) return *wrong;
  const std::string sent = cv::json_text_or_empty(body, "path");
  std::string path;
  if (auto problem = user_install_path_problem(sent, &path)) return Reply::error(400, *problem, "path");
  const std::string real = real_path(path);
  // The comparison is by resolved target, so sending a link to a build that is already listed
  // returns that build, with its own error if it has one, and stores nothing.
  for (const auto& in : ctx.host.facts().installs) {
    if (real_path(in.path) == real) {
      json reply = {{"existing", true}, {"ok", in.ok}, {"install", install_json(in)}};
      if (in.error) reply["error"] = *in.error;
      return Reply::json(std::move(reply));
    }
  }
  std::string id;
  // The limit and the next number are worked out from the `s` being changed, not from an earlier
  // snapshot, so they match the list they are stored with. `id` is captured by reference to carry
  // the new id out for the lookup after the rescan.
  auto stored = ctx.settings.modify([&](json& s) -> cv::Result<cv::Unit, SettingsError> {
    json list = s.contains("installs") && s["installs"].is_array() ? s["installs"] : json::array();
    if (list.size() >= kMaxUserInstalls) {
      return cv::make_error(SettingsError{"Corrivan keeps at most " + std::to_string(kMaxUserInstalls) +
                                              " added QEMU builds; remove one first.",
                                          std::nullopt, 409});
    }
    // With a remembered counter of 4 and a list that holds user-2 and user-3, the new build
    // becomes user-5. The counter is stored beside the list, so removing user-5 later doesn't free
    // its number.
    const std::int64_t n = last_user_install_id(s) + 1;
    id = "user-" + std::to_string(n);
    // Kept even when it fails to run, so the page shows its error beside a Remove button.
    list.push_back({{"id", id}, {"path", path}});
    s["installs"] = std::move(list);
    s[kLastUserInstallKey] = n;
    return cv::Unit{};
  });
  if (!stored.ok()) {
    // An error that carries no status of its own counts as a failure to store and becomes a 500;
    // the full list brings its 409.
    return Reply::error(stored.error().status ? stored.error().status : 500, stored.error().message);
  }
  // The host learns of the new id only from this rescan, so it has to come before the lookup by
  // id.
  rescan(ctx);
  const auto in = ctx.host.install(id);
  if (!in) return internal_error_reply();
  json reply = {{"existing", false}, {"ok", in->ok}, {"install", install_json(*in)}};
  if (in->error) reply["error"] = *in->error;
  return Reply::json(std::move(reply));
}

// `removed` carries the outcome out of the callback: a successful modify alone doesn't say whether
// the id was in the list, and the replies below depend on that.
Reply remove_install(EngineContext& ctx, const std::string& id) {
  bool removed = false;
  auto stored = ctx.settings.modify([&](json& s) -> cv::Result<cv::Unit, SettingsError> {
    if (!s.contains("installs") || !s["installs"].is_array()) return cv::Unit{};
    json kept = json::array();
    for (const auto& e : s["installs"]) {
      if (cv::json_text_or_empty(e, "id") == id) {
        removed = true;
      } else {
        kept.push_back(e);
      }
    }
    s["installs"] = std::move(kept);
    // Cleared in the same change as the list, so the stored default never names a build that was
    // just taken out.
    if (removed && cv::json_text_or_empty(s, "default_install") == id) s["default_install"] = "";
    return cv::Unit{};
  });
  if (!stored.ok()) return Reply::error(500, stored.error().message);
  if (!removed) {
    // An id the host knows but the settings list doesn't hold belongs to a build that was
    // detected, not added, so there is no entry to remove.
    if (ctx.host.install(id)) {
      return Reply::error(409, "Corrivan found this QEMU by itself; uninstall it to remove it.");
    }
    return Reply::error(404, "There's no QEMU " + id + ".");
  }
  rescan(ctx);
  return Reply::json({{"removed", id}});
}

// Runs `work` on the blocking pool and answers with what it returns.
template <typename Work>
void on_pool(EngineContext& ctx, Respond respond, Work work) {
  // The task owns both `respond` and `work`, because the route handler returns before the pool
  // gets to it.
  boost::asio::post(ctx.blocking, [respond = std::move(respond), work = std::move(work)]() mutable {
    respond(work());
  });
}
}  // namespace

std::shared_ptr<QemuInstaller> register_installs_module(EngineContext& ctx) {
  Router& r = ctx.router;
  auto owned = std::make_shared<QemuInstaller>(ctx);
  // The hooks and routes capture this plain pointer, so they hold no share in the ownership;
  // whoever keeps the returned shared_ptr decides how long the installer lives.
  QemuInstaller* installer = owned.get();
  ctx.on_stop([installer] { installer->stop(); });

  // The settings' `installs` list is this module's: a PUT's list is checked and given ids here.
  ctx.settings.add_private_member(kLastUserInstallKey);
  ctx.settings.set_member_check("installs", [](const json& sent, const json& current, json& next) {
    using Checked = cv::Result<cv::Unit, SettingsError>;
    if (sent.is_null()) return Checked(cv::Unit{});  // never wipes the user's builds (the caller rescans)
    // Passed by reference and advanced once for each new entry. It is written to `next` only after
    // the whole list has passed, together with that list, so a refused list uses up no numbers.
    std::int64_t last_id = last_user_install_id(next);
    auto checked = checked_user_installs(sent, current["installs"], last_id);
    if (!checked.ok()) return Checked(cv::make_error(SettingsError{checked.error().message, "installs"}));
    next["installs"] = std::move(checked).value();
    next[kLastUserInstallKey] = last_id;
    return Checked(cv::Unit{});
  });

  r.add("POST", "api/installs", [&ctx](Request& req, Respond respond) {
    // The body is copied into the task, since `req` is only a reference and the work runs after
    // this handler has returned.
    on_pool(ctx, std::move(respond), [&ctx, body = req.body] { return add_install(ctx, body); });
  });

  r.add("POST", "api/installs/rescan", [&ctx](Request&, Respond respond) {
    on_pool(ctx, std::move(respond), [&ctx] {
      rescan(ctx);
      return Reply::json({{"installs", install_list(ctx)}, {"default_install", ctx.host.facts().default_install}});
    });
  });

  r.add("DELETE", "api/installs/{install}", [&ctx](Request& req, Respond respond) {
    on_pool(ctx, std::move(respond), [&ctx, id = req.param("install")] { return remove_install(ctx, id); });
  });

  r.add_sync("GET", "api/installs/setup", [installer](const Request&) {
    const InstallOffer o = installer->offer();
    json reply = {{"can_run", o.can_run}, {"tool", o.tool}, {"command", o.command}};
    // Present only when `can_run` is false, because offer() derives one from the other.
    if (o.reason) reply["reason"] = *o.reason;
    return Reply::json(std::move(reply));
  });

  r.add("POST", "api/installs/setup", [&ctx, installer](Request&, Respond respond) {
    // Finding pkexec and apt-get reads folders: off the io threads.
    on_pool(ctx, std::move(respond), [installer] {
      // start() fills this only when it returns nothing. Otherwise the reply is the job as it
      // stands now, while the install goes on in the installer's own thread.
      QemuInstaller::Refusal refusal;
      auto job = installer->start(&refusal);
      if (!job) return Reply::error(409, refusal.message);
      return Reply::json(std::move(*job));
    });
  });
  return owned;
}

}  // namespace cvd
