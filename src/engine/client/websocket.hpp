#pragma once

#include <functional>
// Client WebSocket connections to the engine (the event stream and consoles).
// The Beast stream lives behind the pimpl; this header stays light.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_client.hpp"

namespace cv {

struct WsMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;
};

// What a read can end in besides a message.
enum class WsReadEnd { TimedOut, Closed, Failed };

struct WsReadResult {
  std::optional<WsMessage> message;  // set when a message arrived
  WsReadEnd end = WsReadEnd::Failed;  // otherwise why not
  std::string error;                  // the description of a failure
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // Blocks until a whole message, the end of the connection, or `timeout`.
  // A timed-out read loses nothing: the next read carries on where it was.
  // Pings are answered inside. A close frame or the peer closing the TCP
  // connection ends as Closed.
  WsReadResult read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same, but a message's payload stays where it was received: its `data`
  // is left empty and last_payload() shows it until the next read.
  WsReadResult read_in_place(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::span<const std::uint8_t> last_payload() const;

  // Sends one message whole (masked, as a client must).
  Result<Unit> write_binary(std::span<const std::uint8_t> data);

  // Sends a close frame with an empty payload and waits up to `timeout` for the
  // peer's; errors are ignored. No read or write may follow.
  void close(std::chrono::milliseconds timeout);

  // Safe from any thread: wakes a blocked read, which then ends as Closed/Failed.
  void shutdown();
  // The TCP socket, for socket options.
  int native_handle() const;

 private:
  WsReadResult read_message(std::optional<std::chrono::milliseconds> timeout, bool copy);
  std::unique_ptr<Impl> impl_;
};

// The first "http://" becomes "ws://"; other texts are returned unchanged.
std::string console_ws_url(std::string_view base_url);

// Opens `url` with the client's bearer token and, when given, a subprotocol the
// engine must choose. A refusal keeps the HTTP status in the error. Connect and
// handshake have no time-out of their own; `cancelled`, when given, is asked every
// 100 ms and ends a connect or handshake the peer never answers (used at quit).
Result<WsConnection> engine_ws_connect(const EngineClient& client, std::string_view url,
                                       std::optional<std::string_view> subprotocol = std::nullopt,
                                       const std::function<bool()>& cancelled = {});

// The string "error" member of an object, if any.
std::optional<std::string> error_message(nlohmann::json value);

}  // namespace cv
