#pragma once
// A loopback WebSocket server standing in for the engine's console stream:
// it upgrades with the "binary" subprotocol, then either carries bytes to and
// from a real RFB server on a unix socket (as the engine does for QEMU), or
// hands the connection to a test's script. It can also refuse the upgrade.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvtest {

// The server side of one upgraded connection, for scripts (blocking calls).
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(const std::string& bytes) = 0;
  // Exactly n bytes of the client's binary stream, or nothing once it ended or
  // `deadline` passed.
  virtual std::optional<std::string> read(std::size_t n, std::chrono::milliseconds deadline) = 0;
  // Waits until the client ends the connection; true when it sent a close frame.
  virtual bool wait_closed(std::chrono::milliseconds deadline) = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
};

struct WsBridgeOptions {
  // Refuse the upgrade with this status and JSON body.
  std::optional<unsigned> refuse_status;
  std::string refuse_body;
  // Accept the TCP connection and never answer it.
  bool silent = false;
  // Carry the stream to this unix socket...
  std::string unix_socket;
  // ...or run this script on it.
  std::function<void(WsPeer&)> script;
};

class WsBridge {
 public:
  explicit WsBridge(WsBridgeOptions options);
  ~WsBridge();
  WsBridge(const WsBridge&) = delete;
  WsBridge& operator=(const WsBridge&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  // What the last upgrade request carried.
  std::string last_target() const;
  std::string last_authorization() const;
  std::string last_subprotocol() const;
  int connections() const { return connections_.load(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
};

}  // namespace cvtest
