#pragma once
// The console stream api/vms/{id}/vnc: bytes copied unparsed between the
// client's WebSocket and QEMU's VNC unix socket.

#include <memory>
#include <string>

namespace cvd {

struct AcceptedWebSocket;

class ConsoleViewer {
 public:
  virtual ~ConsoleViewer() = default;
  // Ends the viewer from any thread: the machine stopped, or the engine is stopping.
  virtual void end(unsigned short code, std::string reason) = 0;
};

// Starts copying; the returned viewer lives as long as the connection, and keeps `place`
// (the machine's count of viewers) until then.
std::shared_ptr<ConsoleViewer> open_console_bridge(std::unique_ptr<AcceptedWebSocket> ws, std::string vnc_socket,
                                                   std::shared_ptr<void> place = nullptr);

}  // namespace cvd
