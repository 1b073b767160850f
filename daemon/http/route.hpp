#pragma once
// Requests, replies and the routing table of the HTTP server.
//
// Routing runs on the raw target: split at `?`, drop the leading `/`, split on `/`,
// then percent-decode each segment. Patterns are written without the leading `/`,
// with `{name}` wildcards that match exactly one decoded segment:
//   router.add("GET", "api/vms/{id}/log", handler);   // req.param("id") == "a/b" for a%2Fb
// An unknown path gets 404 "There's no such address."; a known path with another
// method gets 405 "That method isn't used here.".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvd {

struct Request {
  std::string method;                              // "GET", "POST", "PUT", "DELETE"
  std::string target;                              // raw request-target, as received
  std::vector<std::string> segments;               // decoded path segments
  std::map<std::string, std::string> params;       // `{name}` captures, decoded
  std::map<std::string, std::string> query;        // decoded query members
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  nlohmann::json body = nlohmann::json::object();  // POST/PUT/DELETE: always an object

  const std::string& param(const std::string& name) const;   // "" when absent
  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct Reply {
  unsigned status = 200;
  nlohmann::json body = nlohmann::json::object();
  // When set, the body exactly as sent (compact JSON kept from before), in place of
  // `body`; shared, so that a kept text is sent without a copy.
  std::shared_ptr<const std::string> text;

  static Reply json(nlohmann::json body, unsigned status = 200);
  static Reply json_text(std::shared_ptr<const std::string> text, unsigned status = 200);
  // {"error": text, "field"?: field}. Texts are the system's own words, never a secret.
  static Reply error(unsigned status, std::string text, std::optional<std::string> field = std::nullopt);
};

// Standard refusals used across the engine.
Reply not_found_reply();           // 404 "There's no such address."
Reply method_not_allowed_reply();  // 405 "That method isn't used here."
Reply internal_error_reply();      // 500 "Corrivan's engine hit an internal error; engine.log has the details."
Reply stopping_reply();            // 503 "Corrivan's engine is stopping."

// Call exactly once, from any thread (e.g. after a QMP round trip). Calling it again is ignored.
using Respond = std::function<void(Reply)>;
// An asynchronous handler: runs on an io thread, must not block; answers through `respond`.
// A handler that throws is answered with 500 and logged.
using Handler = std::function<void(Request& req, Respond respond)>;
// A synchronous handler for quick answers (no blocking work either).
using SyncHandler = std::function<Reply(const Request& req)>;

// ---- WebSocket upgrades ----------------------------------------------------------
// Auth and the Host check are done before an upgrade handler is asked. The decision
// is made synchronously on an io thread before the handshake:
//   refuse  -> the reply (status + {"error"}) is sent as plain HTTP, no upgrade;
//   accept  -> the handshake runs (echoing `subprotocol` when set), then `on_open`
//              receives the accepted stream (see http/websocket_stream.hpp).
struct AcceptedWebSocket;  // owns a boost::beast::websocket::stream<tcp_stream>
using WebSocketOpen = std::function<void(std::unique_ptr<AcceptedWebSocket>)>;

struct UpgradeDecision {
  std::optional<Reply> refusal;            // set = refuse
  std::optional<std::string> subprotocol;  // echoed in Sec-WebSocket-Protocol
  WebSocketOpen on_open;

  static UpgradeDecision refuse(Reply r);
  static UpgradeDecision accept(WebSocketOpen open, std::optional<std::string> subprotocol = std::nullopt);
};
using UpgradeHandler = std::function<UpgradeDecision(const Request& req)>;

struct RouteMatch;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Register before the listener opens (start-up is single-threaded); lookups are lock-free after.
  void add(std::string method, std::string_view pattern, Handler handler);
  void add_sync(std::string method, std::string_view pattern, SyncHandler handler);
  void add_websocket(std::string_view pattern, UpgradeHandler handler);

  enum class Outcome { Found, NoSuchPath, WrongMethod };
  struct HttpLookup {
    Outcome outcome = Outcome::NoSuchPath;
    const Handler* handler = nullptr;
  };
  // Fills req.params on a match.
  HttpLookup find(Request& req) const;
  const UpgradeHandler* find_websocket(Request& req) const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Member checks for bodies: a member of the wrong type -> 400 with `field`.
// They return the refusal to send, or nothing when the member is absent or fine.
std::optional<Reply> check_member_type(const nlohmann::json& body, const std::string& key,
                                       nlohmann::json::value_t type, std::string_view what);

}  // namespace cvd
