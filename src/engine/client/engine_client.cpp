/*
 * Sends blocking HTTP/1.1 requests to the engine through libcurl and turns each outcome into reply
 * text, parsed JSON or an EngineError. engine_send borrows an easy handle from the client's
 * HttpAgent, set_common applies the options every exchange shares, and curl's callbacks collect
 * the reply in an Exchange on the caller's stack. The two JSON calls build on engine_send, while
 * engine_probe runs a shorter exchange of its own that needs only the headers. The pool's mutex
 * guards just the list of idle handles: a handle that is out belongs to one call until its deleter
 * gives it back.
 */
#include "engine/client/engine_client.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "engine/client/http_agent.hpp"
#include "engine/client/reply_json.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/json_text.hpp"
#include "engine/client/utf8.hpp"
#include "format/text_transforms.hpp"

namespace cv {
namespace {

// Limits the handles kept idle, not those in use: with 20 calls at once, 20 handles exist and the
// last four given back are closed.
constexpr std::size_t kMaxIdleHandles = 16;

std::once_flag g_curl_init;

// Rounds up, so 1500 ms becomes 2 and 1 ms becomes 1. The floor of 1 matters because curl reads a
// low-speed time of 0 as "no limit".
long whole_seconds(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

// What one exchange collected through curl's callbacks.
struct Exchange {
  std::string body;
  // Stays 0 in engine_probe, which is harmless there because on_body tests discard_body before it
  // looks at the limit.
  std::size_t limit = 0;
  bool too_large = false;
  bool discard_body = false;
  bool headers_done = false;
};

// Curl takes a return value other than n as a write error and stops with CURLE_WRITE_ERROR. A body
// of exactly `limit` bytes still passes; the chunk that would go over it is dropped whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->discard_body) return n;
  if (ex->body.size() + n > ex->limit) {
    ex->too_large = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, n);
  return n;
}

// Curl hands over one complete header line per call, without a terminating zero, so the view takes
// its length from n. A blank line marks the end of a header block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) ex->headers_done = false;  // an interim reply may come first
  if (line == "\r\n" || line == "\n") ex->headers_done = true;
  return n;
}

// Owns the header list. Curl copies each string into the list but only borrows the list itself, so
// this object has to live until the transfer is over.
class CurlHeaders {
 public:
  ~CurlHeaders() { curl_slist_free_all(list_); }
  void add(const std::string& h) { list_ = curl_slist_append(list_, h.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Curl copies the URL, so a temporary will do, but it keeps the bare pointers to `ex` and
// `errbuf`: both must stay in place until the transfer has ended.
void set_common(CURL* h, const std::string& url, const ClientSettings& s, Exchange& ex,
                char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Redirects are refused: the token must never reach another origin.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Paths are joined as plain text; "." and ".." segments are not folded away.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // An empty proxy string also overrides proxy environment variables such as http_proxy, so
  // requests go straight to the engine.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would not work with several threads
  // making calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Corrivan");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
}

// Prefers curl's detailed text for this transfer. The buffer must start out zeroed, since an empty
// first byte is what selects the generic text for the code.
std::string describe(CURLcode rc, const char* errbuf) {
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

EngineError no_answer(const std::string& description) {
  return EngineError{as_sentence("Corrivan's engine didn't answer (" + description + ")"),
                     std::nullopt, 0};
}

// Picks the message in order: the "error" member of a JSON reply, else the body as it came, else
// "HTTP error." Parsing runs with exceptions off, so a plain-text body is not a failure here.
EngineError status_error(long status, const std::string& body) {
  EngineError e;
  e.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  std::string candidate = body;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (std::optional<std::string> error = json_text(parsed, "error")) candidate = std::move(*error);
  e.field = json_text(parsed, "field");
  e.message = as_sentence(candidate);
  if (e.message.empty()) e.message = "HTTP error.";
  return e;
}

}  // namespace

// The global setup runs once per process, before any handle is made, because curl_easy_init would
// otherwise do it implicitly. The OpenSSL call has to come first: its option counts only if
// OpenSSL is not yet initialized.
HttpAgent::HttpAgent(ClientSettings settings) : settings_(settings) {
  std::call_once(g_curl_init, [] {
    // Left to itself, the TLS library under curl frees every thread's state when the
    // process exits, while a worker thread ending meanwhile frees its own: a double
    // free at quit. The end of the process takes it back instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpAgent::~HttpAgent() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

// Reuses the handle given back last, whose connection is the likeliest to be still open. A new
// handle is made outside the lock; if that fails the Handle is null, which callers must test. The
// deleter holds a plain pointer to this agent, so the agent must outlive the Handle.
HttpAgent::Handle HttpAgent::take() {
  CURL* h = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  return Handle(h, HandleDeleter{this});
}

void HttpAgent::give_back(CURL* h) {
  if (!h) return;
  // Also clears the pointers to the finished call's Exchange and error buffer, so it must happen
  // before the handle is visible to another thread.
  curl_easy_reset(h);  // keeps the handle's live connection
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(h);
}

EngineClient::EngineClient(std::string base_url, std::string token, ClientSettings settings)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      agent_(std::make_shared<HttpAgent>(settings)) {
  if (!base_url_.ends_with('/')) base_url_ += '/';
}

const ClientSettings& EngineClient::settings() const { return agent_->settings(); }

// Tab is allowed. The cast matters where char is signed: a byte such as 0xC3 would be negative
// there and count as below 0x20.
bool has_header_control_bytes(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

Result<std::string> engine_send(const EngineClient& client, std::string_view method,
                                std::string_view path, const nlohmann::json* body) {
  // A control byte would let the token end the header early.
  if (has_header_control_bytes(client.token()))
    return make_error(EngineError{"header", std::nullopt, 0});

  const ClientSettings& s = client.settings();
  auto handle = client.agent().take();
  if (!handle) return make_error(no_answer("could not make an HTTP handle"));
  CURL* h = handle.get();

  Exchange ex;
  ex.limit = s.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = client.base_url() + std::string(path);
  set_common(h, url, s, ex, errbuf);
  // Ends the transfer when it stays below one byte per second for the read timeout. There is no
  // overall deadline, so a long reply that keeps moving is not cut off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(s.read_timeout));

  CurlHeaders headers;
  headers.add("Authorization: Bearer " + client.token());
  headers.add("Expect:");  // no 100-continue round trip for larger bodies

  const std::string method_text(method);
  std::string payload;
  bool send_body = true;
  // A given body is sent with any method, GET included. Without one, GET and DELETE send nothing,
  // and other methods such as POST send "{}" so that the request still carries valid JSON.
  if (body) {
    payload = compact_json(*body);
  } else if (method == "GET" || method == "DELETE") {
    send_body = false;
  } else {
    payload = "{}";
  }
  if (send_body) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    // Curl does not copy these bytes, so `payload` must stay unchanged until curl_easy_perform
    // returns. POSTFIELDS selects a POST; the custom request above replaces only the method word.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list and payload outlive the transfer; drop curl's pointers to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // The reply is judged before curl's own result: once a status and full headers have arrived, the
  // engine did answer, even if the body broke off later.
  if (!ex.headers_done || status == 0) return make_error(no_answer(describe(rc, errbuf)));

  if (status >= 400) {
    // A cut-off, oversized or non-UTF-8 error body is left out, but the status still reaches the
    // caller.
    const bool readable = rc == CURLE_OK && is_valid_utf8(ex.body);
    return make_error(status_error(status, readable ? ex.body : std::string()));
  }
  if (status >= 300) {
    return make_error(EngineError{"Corrivan's engine answered with an unexpected redirect (" +
                                      std::to_string(status) + ").",
                                  std::nullopt, static_cast<std::uint16_t>(status)});
  }
  // Has to come before the check of rc, because stopping in on_body also makes curl report an
  // error, and its text would hide the real cause.
  if (ex.too_large) {
    return make_error(EngineError{"The engine's reply is larger than " +
                                      std::to_string(s.max_body_bytes) + " bytes.",
                                  std::nullopt, 0});
  }
  if (rc != CURLE_OK) return make_error(EngineError{describe(rc, errbuf), std::nullopt, 0});
  if (!is_valid_utf8(ex.body))
    return make_error(EngineError{"The engine's reply is not valid UTF-8 text.", std::nullopt, 0});
  return std::move(ex.body);
}

Result<nlohmann::json> engine_get_json(const EngineClient& client, std::string_view path) {
  auto text = engine_send(client, "GET", path, nullptr);
  if (!text.ok()) return make_error(std::move(text).error());
  return parse_reply_json(text.value());
}

Result<nlohmann::json> engine_request_json(const EngineClient& client, std::string_view method,
                                           std::string_view path,
                                           std::optional<nlohmann::json> body) {
  auto text = engine_send(client, method, path, body ? &*body : nullptr);
  if (!text.ok()) return make_error(std::move(text).error());
  const std::string& t = text.value();
  // A reply of "" or "\r\n" has no JSON to parse, so it becomes {} here; engine_get_json passes
  // the same text to the parser.
  if (t.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  return parse_reply_json(t);
}

bool engine_probe(const EngineClient& client) {
  if (has_header_control_bytes(client.token())) return false;
  const ClientSettings& s = client.settings();
  auto handle = client.agent().take();
  if (!handle) return false;
  CURL* h = handle.get();
  Exchange ex;
  ex.discard_body = true;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_common(h, client.base_url() + "api/host", s, ex, errbuf);
  // Covers the whole exchange, body included. With the default settings it ends at 3 s, before the
  // 5 s connect timeout could.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.probe_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  CurlHeaders headers;
  headers.add("Authorization: Bearer " + client.token());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // The body does not count: a reply whose headers arrived in time is an answer.
  if (!ex.headers_done) return false;
  // The deadline may strike while the body is still arriving; as the headers are complete by then,
  // that timeout is accepted and the status decides.
  if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) return false;
  // A redirect is refused like everywhere else.
  return status >= 200 && status < 300;
}

}  // namespace cv
