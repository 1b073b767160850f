// Remote access and the firewall: the HTTPS listener follows the settings' `lan`, and
// api/settings/firewall... tell whether other devices get through and open the port.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine_context.hpp"
#include "lan/lan_module.hpp"
#include "http/route.hpp"
#include "lan/firewall.hpp"
#include "lan/remote_access.hpp"
#include "settings/settings_store.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/json_integer.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

// Reads one whole number from the settings' `lan` object. A missing key or a value of another
// type, such as the text "8443", gives the fallback instead of an error.
std::int64_t lan_number(const json& settings, const char* key, std::int64_t fallback) {
  const json* v = cv::json_member(cv::json_object_member(settings, "lan"), key);
  return v && v->is_number_integer() ? cv::json_integer(*v) : fallback;
}
}  // namespace

std::shared_ptr<RemoteAccess> register_lan_module(EngineContext& ctx) {
  auto owned = std::make_shared<RemoteAccess>(ctx);
  RemoteAccess* remote = owned.get();
  // The hooks hold a plain pointer and don't keep the object alive, so the returned shared pointer
  // must be held for as long as the settings or the stop hook can call in.
  ctx.settings.set_lan_apply([remote](json& next, const json& old, bool password_changed) {
    return remote->apply(next, old, password_changed);
  });
  ctx.settings.set_lan_view([remote](json& lan) { remote->fill_view(lan); });
  ctx.on_stop([remote] { remote->stop(); });

  // Both ask the system's firewall tools, which may wait for polkit: off the io threads.
  ctx.router.add("GET", "api/settings/firewall", [&ctx](Request&, Respond respond) {
    boost::asio::post(ctx.blocking, [&ctx, respond = std::move(respond)] {
      const json s = ctx.settings.snapshot();
      const auto state = Firewall().state(lan_number(s, "port", 8443), lan_number(s, "firewall_allowed_port", 0));
      respond(Reply::json(firewall_json(state)));
    });
  });
  ctx.router.add("POST", "api/settings/firewall/allow", [&ctx](Request&, Respond respond) {
    boost::asio::post(ctx.blocking, [&ctx, respond = std::move(respond)] {
      const json s = ctx.settings.snapshot();
      const std::int64_t port = lan_number(s, "port", 8443);
      // The callback stores the port that was opened, so that later state() calls can be told
      // which one was let through.
      auto refused = Firewall().allow(port, [&ctx](std::int64_t opened) {
        ctx.settings.modify([opened](json& stored) {
          stored["lan"]["firewall_allowed_port"] = opened;
          return cv::Result<cv::Unit, SettingsError>(cv::Unit{});
        });
      });
      if (refused) return respond(Reply::error(409, refused->message));
      // The first snapshot predates the callback's change, so the settings are read again;
      // otherwise the answer would still carry the old firewall_allowed_port. `port` stays the one
      // the firewall was just asked to open.
      const json now = ctx.settings.snapshot();
      respond(Reply::json(firewall_json(Firewall().state(port, lan_number(now, "firewall_allowed_port", 0)))));
    });
  });
  return owned;
}

}  // namespace cvd
