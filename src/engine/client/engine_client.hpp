#pragma once
// The engine connection: base URL, bearer token and one shared HTTP agent.
// Every call here blocks; worker threads only, never the GTK main thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_error.hpp"

namespace cv {

// Fixed per agent; tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // No byte for this long ends an exchange (curl counts in whole seconds).
  std::chrono::milliseconds read_timeout{300000};
  // Overall deadline of engine_probe (connect, send, status line and headers).
  std::chrono::milliseconds probe_timeout{3000};
  std::size_t max_body_bytes = 10u * 1024u * 1024u;
};

class HttpAgent;  // reference-counted pool of idle connections, thread-safe

class EngineClient {
 public:
  // The base URL gets a trailing "/" when it lacks one.
  EngineClient(std::string base_url, std::string token, ClientSettings settings = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  const ClientSettings& settings() const;
  HttpAgent& agent() const { return *agent_; }

  // Same engine: same base URL and token (the agent does not count).
  bool same_engine(const EngineClient& other) const {
    return base_url_ == other.base_url_ && token_ == other.token_;
  }

 private:
  std::string base_url_;
  std::string token_;
  std::shared_ptr<HttpAgent> agent_;
};

// One exchange; the whole reply body as text. `body` is borrowed; null sends none.
Result<std::string> engine_send(const EngineClient& client, std::string_view method,
                                std::string_view path, const nlohmann::json* body = nullptr);

// GET, reply parsed as JSON (an empty reply is a parse failure).
Result<nlohmann::json> engine_get_json(const EngineClient& client, std::string_view path);

// Any method; a blank reply counts as an empty object.
Result<nlohmann::json> engine_request_json(const EngineClient& client, std::string_view method,
                                           std::string_view path,
                                           std::optional<nlohmann::json> body);

// Whether the engine answers GET api/host below 400 within the probe deadline.
bool engine_probe(const EngineClient& client);

// True when the token holds a byte that no header value may carry.
bool has_header_control_bytes(std::string_view value);

}  // namespace cv
