#include "lan/allow_list.hpp"

#include "http/route.hpp"

namespace cvd {

namespace {
// The allow-list is a routing table whose handlers never run: a path is allowed when
// it routes here, so it is matched exactly as the engine routes it.
const Router& allowed_calls() {
  static const Router* table = [] {
    auto* r = new Router;
    const Handler never = [](Request&, Respond respond) { respond(not_found_reply()); };
    for (const char* path : {"api/host", "api/vms", "api/vms/{id}", "api/vms/{id}/log", "api/vms/{id}/serial",
                             "api/vms/{id}/snapshots", "api/jobs", "api/jobs/{id}"}) {
      r->add("GET", path, never);
    }
    r->add("POST", "api/vms/{id}/actions/{action}", never);
    const UpgradeHandler no_upgrade = [](const Request&) { return UpgradeDecision::refuse(not_found_reply()); };
    r->add_websocket("api/events", no_upgrade);
    r->add_websocket("api/vms/{id}/vnc", no_upgrade);
    return r;
  }();
  return *table;
}
}  // namespace

bool allowed_from_other_devices(const std::string& method, const std::vector<std::string>& segments, bool upgrade) {
  Request req;
  req.method = method;
  req.segments = segments;
  if (upgrade) return method == "GET" && allowed_calls().find_websocket(req) != nullptr;
  return allowed_calls().find(req).outcome == Router::Outcome::Found;
}

}  // namespace cvd
