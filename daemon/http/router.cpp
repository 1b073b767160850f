/*
 * Matches requests to handlers by path segments and method, and builds common replies such as JSON
 * errors. Registration splits a pattern into parts and appends an Entry; lookups walk the entries
 * in the order they were added, so the first match wins. HTTP and WebSocket routes share that
 * list, told apart by whether the method is empty. A successful lookup writes the wildcard values
 * into the request's params, where param() reads them.
 */
#include "http/route.hpp"

#include "core/log.hpp"

namespace cvd {

struct Router::Entry {
  std::vector<std::string> parts;  // literal segments, or "{name}" wildcards
  std::string method;              // empty for WebSocket routes
  Handler handler;
  UpgradeHandler upgrade;
};

namespace {
// A leading or trailing slash gives an empty part: "/jobs/{id}" becomes "", "jobs", "{id}".
// Request segments have to be split the same way, since matches() compares the counts.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const auto at = pattern.find('/', start);
    parts.emplace_back(pattern.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool is_wildcard(const std::string& part) { return part.size() > 2 && part.front() == '{' && part.back() == '}'; }

// Fills params only after every segment has matched, so a failed match leaves the map as it was.
// "{id}" against "42" stores "42" under "id": substr(1, 4 - 2) drops the braces.
bool matches(const std::vector<std::string>& parts, const std::vector<std::string>& segments,
             std::map<std::string, std::string>* params) {
  if (parts.size() != segments.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_wildcard(parts[i]) && parts[i] != segments[i]) return false;
  }
  if (params) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (is_wildcard(parts[i])) (*params)[parts[i].substr(1, parts[i].size() - 2)] = segments[i];
    }
  }
  return true;
}
}  // namespace

const std::string& Request::param(const std::string& name) const {
  static const std::string kEmpty;
  const auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

Reply Reply::json(nlohmann::json body, unsigned status) { return Reply{status, std::move(body), nullptr}; }
Reply Reply::json_text(std::shared_ptr<const std::string> text, unsigned status) {
  return Reply{status, nlohmann::json::object(), std::move(text)};
}

Reply Reply::error(unsigned status, std::string text, std::optional<std::string> field) {
  nlohmann::json body = {{"error", std::move(text)}};
  if (field) body["field"] = std::move(*field);
  return Reply{status, std::move(body), nullptr};
}

Reply not_found_reply() { return Reply::error(404, "There's no such address."); }
Reply method_not_allowed_reply() { return Reply::error(405, "That method isn't used here."); }
Reply internal_error_reply() {
  return Reply::error(500, "Corrivan's engine hit an internal error; engine.log has the details.");
}
Reply stopping_reply() { return Reply::error(503, "Corrivan's engine is stopping."); }

UpgradeDecision UpgradeDecision::refuse(Reply r) {
  UpgradeDecision d;
  d.refusal = std::move(r);
  return d;
}

UpgradeDecision UpgradeDecision::accept(WebSocketOpen open, std::optional<std::string> subprotocol) {
  UpgradeDecision d;
  d.on_open = std::move(open);
  d.subprotocol = std::move(subprotocol);
  return d;
}

Router::Router() = default;
Router::~Router() = default;

// The method must not be empty, or the lookups would take the entry for a WebSocket route.
void Router::add(std::string method, std::string_view pattern, Handler handler) {
  auto e = std::make_unique<Entry>();
  e->parts = split_pattern(pattern);
  e->method = std::move(method);
  e->handler = std::move(handler);
  entries_.push_back(std::move(e));
}

void Router::add_sync(std::string method, std::string_view pattern, SyncHandler handler) {
  add(std::move(method), pattern,
      [h = std::move(handler)](Request& req, Respond respond) { respond(h(req)); });
}

void Router::add_websocket(std::string_view pattern, UpgradeHandler handler) {
  auto e = std::make_unique<Entry>();
  e->parts = split_pattern(pattern);
  e->upgrade = std::move(handler);
  entries_.push_back(std::move(e));
}

Router::HttpLookup Router::find(Request& req) const {
  HttpLookup result;
  for (const auto& e : entries_) {
    // Tested without params first, so a route with the wrong method writes nothing into the
    // request.
    if (e->method.empty() || !matches(e->parts, req.segments, nullptr)) continue;
    if (e->method == req.method) {
      matches(e->parts, req.segments, &req.params);
      result.outcome = Outcome::Found;
      // Points into a heap-allocated Entry, so it stays valid when entries_ grows, for as long as
      // the Router lives.
      result.handler = &e->handler;
      return result;
    }
    // The search goes on, as a later entry may have the same path with the right method;
    // WrongMethod stands only if none does.
    result.outcome = Outcome::WrongMethod;
  }
  return result;
}

const UpgradeHandler* Router::find_websocket(Request& req) const {
  for (const auto& e : entries_) {
    if (!e->method.empty() || !matches(e->parts, req.segments, &req.params)) continue;
    return &e->upgrade;
  }
  return nullptr;
}

std::optional<Reply> check_member_type(const nlohmann::json& body, const std::string& key,
                                       nlohmann::json::value_t type, std::string_view what) {
  const auto it = body.find(key);
  // An absent member passes; whether it is required is for the caller to check.
  if (it == body.end()) return std::nullopt;
  bool fine = false;
  using V = nlohmann::json::value_t;
  switch (type) {
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, so an exact type comparison
    // would refuse one of them; both pass for either integer type.
    case V::number_integer:
    case V::number_unsigned: fine = it->is_number_integer(); break;
    case V::number_float: fine = it->is_number(); break;
    default: fine = it->type() == type; break;
  }
  if (fine) return std::nullopt;
  return Reply::error(400, std::string(key) + " must be " + std::string(what) + ".", key);
}

}  // namespace cvd
