/*
 * Turns HTTP requests under api/vms into calls on machines, and upgrades console requests to
 * WebSocket streams. Calls on one machine pass through a wrapper that looks up the id and answers
 * 404 itself, so the handlers behind it start with an existing machine. Handlers check the request
 * first and then hand the reply callback on, often to be called later from the machine's strand or
 * the blocking pool. The console path does its own lookup, since it must return a decision on the
 * upgrade and not a reply.
 */
#include "vm/vm_routes.hpp"

#include "core/control_chars.hpp"
#include "core/engine_context.hpp"
#include "events/event_hub.hpp"
#include "http/route.hpp"
#include "http/websocket_stream.hpp"
#include "vm/console_bridge.hpp"
#include "vm/key_map.hpp"
#include "vm/monitor_policy.hpp"
#include "core/text_tail.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib.h>

#include <set>

namespace cvd {

using nlohmann::json;

namespace {

// What the machine calls reach besides the machine itself.
struct VmRoutes {
  // Both are references, and copies of this struct live on in the handlers, so the context and the
  // registry must outlive the router's use of them.
  EngineContext& ctx;
  VmRegistry& reg;
};

// A handler for api/vms/{id}/...: 404 "There's no virtual machine {id}." unless it exists.
using MachineRoute = void (*)(const VmRoutes& v, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond);

// The returned handler holds v by value, so it stays usable after register_vm_routes() returns.
// The shared_ptr found here keeps the machine alive during the call even if another request makes
// the registry forget it meanwhile.
Handler for_vm(VmRoutes v, MachineRoute route) {
  return [v, route](Request& req, Respond respond) {
    auto m = v.reg.find(req.param("id"));
    if (!m) return respond(no_such_vm(req.param("id")));
    route(v, m, req, std::move(respond));
  };
}

// tail: 1-5000, 2000 when absent.
std::optional<std::size_t> tail_count(const Request& req) {
  auto v = req.query_value("tail");
  if (!v) return 2000;
  // The limits on length and digits come before std::stoul, which would throw on "abc" or on a
  // number too large. "0100" passes and means 100; "-5" and "10000" are turned down here.
  if (v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::size_t n = std::stoul(*v);
  // Four digits still allow 0 and 5001 to 9999, which end here.
  if (n < 1 || n > 5000) return std::nullopt;
  return n;
}

// GET api/vms/{id}
void get_machine(const VmRoutes&, const std::shared_ptr<VmMachine>& m, Request&, Respond respond) {
  respond(Reply::json({{"vm", m->summary_json()}, {"config", *m->shared_config()}}));
}

// DELETE api/vms/{id}?files=keep|delete
void delete_machine(const VmRoutes& v, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // Copied because the callback below may run after this handler has returned; it needs only the
  // id, not the machine.
  const std::string id = m->id();
  auto files = req.query_value("files");
  if (!files || (*files != "keep" && *files != "delete"))
    return respond(Reply::error(400, "Say files=keep or files=delete."));
  bool keep = *files == "keep";
  // In the callback the registry drops the machine before the hooks and the event go out, so
  // whoever reacts by looking up the id no longer finds it.
  m->remove(keep, [v, id, keep] {
    v.reg.forget(id);
    v.reg.notify_removed(id, !keep);
    v.ctx.events.publish_vm_removed(id);
  }, std::move(respond));
}

// POST api/vms/{id}/actions/{action}
void power_action(const VmRoutes&, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  static const std::set<std::string> known{"start", "shutdown", "stop", "pause", "resume", "reset", "relaunch"};
  const std::string& action = req.param("action");
  // Names outside the set are answered here and don't reach the machine's action().
  if (!known.count(action)) return respond(Reply::error(404, "There's no action " + action + "."));
  m->action(action, std::move(respond));
}

// The last lines of one of the machine's logs.
void send_log_tail(const VmRoutes& v, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond,
                   const char* file, TailKind kind) {
  // Checked before anything is posted, so a bad count costs no work on the blocking pool.
  auto n = tail_count(req);
  if (!n) return respond(Reply::error(400, "Ask for tail=1 to tail=5000 lines."));
  std::string path = m->folder() + "/logs/" + file;
  // File reads go to the blocking pool, never an io thread.
  boost::asio::post(v.ctx.blocking, [path, count = *n, kind, respond = std::move(respond)] {
    json lines = json::array();
    for (auto& l : tail_lines(path, count, kind)) lines.push_back(std::move(l));
    respond(Reply::json({{"lines", std::move(lines)}}));
  });
}

// GET api/vms/{id}/log
void qemu_log(const VmRoutes& v, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  send_log_tail(v, m, req, std::move(respond), "qemu.log", TailKind::Log);
}

// GET api/vms/{id}/serial
void serial_log(const VmRoutes& v, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  send_log_tail(v, m, req, std::move(respond), "serial.log", TailKind::Serial);
}

// POST api/vms/{id}/monitor
void monitor_command(const VmRoutes&, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  if (auto bad = check_member_type(req.body, "command", json::value_t::string, "command")) return respond(*bad);
  std::string command = cv::json_text_or_empty(req.body, "command");
  // Also catches an absent command, which reads as an empty string, and one made only of blanks.
  if (command.find_first_not_of(" \t") == std::string::npos)
    return respond(Reply::error(400, "Type a monitor command.", std::string("command")));
  // One command per request: a line break would let a second one through.
  if (has_control(command))
    return respond(Reply::error(400, "Send one monitor command, on one line.", std::string("command")));
  // The refusal names the word found, so the user can tell which part of the command was turned
  // down.
  if (auto word = refused_monitor_word(command))
    return respond(Reply::error(400, "Corrivan doesn't pass \xE2\x80\x9C" + *word +
                                         "\xE2\x80\x9D to the monitor: it could reach this computer's files or network."));
  m->monitor(std::move(command), std::move(respond));
}

// POST api/vms/{id}/keys with `keys`: one chord of key names.
void press_keys(const std::shared_ptr<VmMachine>& m, const json& keys, Respond respond) {
  if (!keys.is_array() || keys.empty())
    return respond(Reply::error(400, "Send keys as a list of key names.", std::string("keys")));
  std::vector<std::string> qcodes;
  for (const auto& k : keys) {
    // A value that isn't a string is written as JSON just for the error text: the number 7 gives
    // "Unknown key 7."
    std::string name = k.is_string() ? k.get<std::string>() : k.dump();
    if (!k.is_string() || !is_qcode(name))
      return respond(Reply::error(400, "Unknown key " + name + ".", std::string("keys")));
    qcodes.push_back(name);
  }
  // Reached only when every name passed, so a chord with one bad key is refused whole and nothing
  // is pressed.
  m->send_keys(std::move(qcodes), std::move(respond));
}

// POST api/vms/{id}/keys with `text`: typed chord after chord.
void type_text(const std::shared_ptr<VmMachine>& m, const json& sent, Respond respond) {
  if (!sent.is_string()) return respond(Reply::error(400, "Send text as a string.", std::string("text")));
  const std::string& text = sent.get_ref<const std::string&>();
  // Counts characters, not bytes: 4096 letters "é" take 8192 bytes and still pass.
  if (g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())) > 4096)
    return respond(Reply::error(400, "Send at most 4096 characters at a time.", std::string("text")));
  // Asked here because the machine's type_text() can't report this: it returns true once the
  // chords are counted, and drops them later if no QEMU is attached.
  const cv::MachineState st = m->state();
  if (!st.is_live() || st == cv::MachineState::Starting)
    return respond(Reply::error(409, "Start the virtual machine first."));
  TypedText typed = text_to_keys(text);
  std::vector<std::vector<std::string>> chords;
  for (auto& c : typed.chords) chords.push_back(std::move(c.keys));
  // False means the chords would take the machine's queue over its limit; then none of them is
  // queued.
  if (!m->type_text(std::move(chords)))
    return respond(Reply::error(409, "It's still typing the text sent before; send more once that's done."));
  // Sent as soon as the text is queued, not when it has been typed. The member tells the client
  // what had no keys.
  respond(Reply::json({{"skipped", typed.skipped}}));
}

// POST api/vms/{id}/keys
void send_keys(const VmRoutes&, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // An explicit null counts as absent, so {"keys": null, "text": "a"} is a request to type text.
  bool has_keys = req.body.contains("keys") && !req.body["keys"].is_null();
  bool has_text = req.body.contains("text") && !req.body["text"].is_null();
  // Equal flags mean both were sent or neither, and both cases are refused.
  if (has_keys == has_text) return respond(Reply::error(400, "Send either keys or text.", std::string("keys")));
  if (has_keys) return press_keys(m, req.body["keys"], std::move(respond));
  type_text(m, req.body["text"], std::move(respond));
}

// POST api/vms/{id}/problems/{code}/dismiss
void dismiss_problem(const VmRoutes&, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // The answer is an empty object whatever the code was, so dismissing a problem twice gets the
  // same reply.
  m->dismiss_problem(req.param("code"));
  respond(Reply::json(json::object()));
}

// Whether a Sec-WebSocket-Protocol header offers "binary"; it may list several: "binary, base64".
bool offers_binary(const std::string& offered) {
  std::size_t pos = 0;
  // For "base64, binary" the first piece is "base64", then pos moves to 7 and " binary" is trimmed
  // and matches. With <=, an empty header or a trailing comma gives one last empty piece, which
  // matches nothing.
  while (pos <= offered.size()) {
    std::size_t comma = offered.find(',', pos);
    std::string p = offered.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // For a piece of blanks alone the search gives npos, so everything is erased; the next line
    // then computes npos + 1, which is 0, and erases from the start of an empty string.
    p.erase(0, p.find_first_not_of(" \t"));
    p.erase(p.find_last_not_of(" \t") + 1);
    if (p == "binary") return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The console stream, api/vms/{id}/vnc: RFB bytes in binary messages.
UpgradeDecision open_console(VmRegistry& reg, const Request& req) {
  auto m = reg.find(req.param("id"));
  if (!m) return UpgradeDecision::refuse(no_such_vm(req.param("id")));
  if (!offers_binary(req.header("sec-websocket-protocol").value_or("")))
    return UpgradeDecision::refuse(Reply::error(400, "Ask for the binary subprotocol."));
  // The place is held from here: a handshake that fails gives it back with the closure.
  auto place = m->reserve_viewer();
  // The refusal is the reply reserve_viewer() made, passed on as it is.
  if (!place.ok()) return UpgradeDecision::refuse(std::move(place).error());
  std::string sock = m->runtime().vnc_sock();
  // Weak, so an upgrade still under way doesn't keep a removed machine alive.
  std::weak_ptr<VmMachine> weak = m;
  return UpgradeDecision::accept(
      [weak, sock, place = std::move(place).value()](std::unique_ptr<AcceptedWebSocket> ws) {
        // The bridge gets the place as well, so the hold can last beyond this closure.
        auto viewer = open_console_bridge(std::move(ws), sock, place);
        // The viewer is added to the machine only if the machine still exists once the handshake
        // is done.
        if (auto m = weak.lock()) m->add_viewer(viewer);
      },
      std::string("binary"));
}

}  // namespace

// Call this once the registry is loaded and before requests are served. The two lambdas here
// capture the registry by reference, so it has to stay at the same address while the router can
// call them.
void register_vm_routes(EngineContext& ctx, VmRegistry& reg) {
  Router& r = ctx.router;
  const VmRoutes v{ctx, reg};
  // Uses the registry's kept list text, so repeated polling doesn't build the JSON again while no
  // summary has changed.
  r.add_sync("GET", "api/vms", [&reg](const Request&) { return Reply::json_text(reg.summaries_text()); });
  r.add("GET", "api/vms/{id}", for_vm(v, get_machine));
  r.add("DELETE", "api/vms/{id}", for_vm(v, delete_machine));
  r.add("POST", "api/vms/{id}/actions/{action}", for_vm(v, power_action));
  r.add("GET", "api/vms/{id}/log", for_vm(v, qemu_log));
  r.add("GET", "api/vms/{id}/serial", for_vm(v, serial_log));
  r.add("POST", "api/vms/{id}/monitor", for_vm(v, monitor_command));
  r.add("POST", "api/vms/{id}/keys", for_vm(v, send_keys));
  r.add("POST", "api/vms/{id}/problems/{code}/dismiss", for_vm(v, dismiss_problem));
  r.add_websocket("api/vms/{id}/vnc", [&reg](const Request& req) { return open_console(reg, req); });
}

}  // namespace cvd
