/*
 * Connects the engine's basic HTTP routes to the host, settings, job and event objects held in the
 * context. Reads and job cancelling are answered directly in the handler; a settings change moves
 * to the blocking pool, is stored there, and is passed on to the host state before the reply goes
 * out. The handlers keep a reference to the context, so it must outlive their use by the router.
 */
#include "startup/core_routes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine_context.hpp"
#include "events/event_hub.hpp"
#include "events/event_stream.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "jobs/job_table.hpp"
#include "settings/settings_store.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

json settings_reply(const SettingsStore& settings) {
  json view = settings.public_view();
  // Only the reply to a PUT carries this member; a GET sends the public view without it.
  view["restart_required"] = false;
  return view;
}
}  // namespace

void register_core_routes(EngineContext& ctx) {
  Router& r = ctx.router;

  r.add_sync("GET", "api/host", [&ctx](const Request&) {
    return Reply::json_text(ctx.host.host_text(ctx.settings.data_dir().string()));
  });

  r.add_sync("GET", "api/settings", [&ctx](const Request&) { return Reply::json(ctx.settings.public_view()); });

  r.add("PUT", "api/settings", [&ctx](Request& req, Respond respond) {
    // Storing fsyncs and a changed list of builds is probed again: both block.
    boost::asio::post(ctx.blocking, [&ctx, patch = req.body, respond = std::move(respond)] {
      const auto known = [&ctx](const std::string& id) { return ctx.host.install(id).has_value(); };
      auto applied = ctx.settings.apply_patch(patch, known);
      if (!applied.ok()) {
        // A status set by the error wins, even when a field is named; with status 0, a named field
        // gives 400 and none gives 500.
        const unsigned status = applied.error().status ? applied.error().status : applied.error().field ? 400 : 500;
        return respond(Reply::error(status, applied.error().message, applied.error().field));
      }
      // Read back after storing, because the patch may hold just one of the two members used
      // below, while the snapshot has defaults filled in.
      const json s = ctx.settings.snapshot();
      // Any `installs`, null or the list sent back unchanged, asks the engine to look again.
      if (patch.contains("installs")) {
        // The rescan takes the default as well, so a patch with both members needs no separate
        // set_preferred.
        ctx.host.rescan(s["installs"], cv::json_text_or_empty(s, "default_install"));
      } else if (patch.contains("default_install")) {
        ctx.host.set_preferred(cv::json_text_or_empty(s, "default_install"));
      }
      respond(Reply::json(settings_reply(ctx.settings)));
    });
  });

  r.add_sync("GET", "api/jobs", [&ctx](const Request&) { return Reply::json(json(ctx.jobs.list())); });

  r.add_sync("GET", "api/jobs/{id}", [&ctx](const Request& req) {
    const std::string& id = req.param("id");
    if (auto job = ctx.jobs.get(id)) return Reply::json(std::move(*job));
    return Reply::error(404, "There's no job " + id + "; the engine may have restarted.");
  });

  r.add_sync("POST", "api/jobs/{id}/cancel", [&ctx](const Request& req) {
    auto result = ctx.jobs.cancel(req.param("id"));
    if (!result.ok()) return Reply::error(result.error().status, result.error().message);
    return Reply::json(std::move(result).value());
  });

  ctx.events.set_jobs_provider([&ctx] { return ctx.jobs.recent(); });
  register_event_stream(r, ctx.events);
}

}  // namespace cvd
