#pragma once
// The RFB session's road over the console WebSocket: binary messages only,
// read in place, with a short receive time-out so queued input gets its turn.

#include <chrono>

#include "vnc/rfb_session.hpp"

namespace cv {

class WsConnection;

// How long a read waits before the queued input gets its turn: input typed on
// an idle screen goes out within this time.
inline constexpr std::chrono::milliseconds kConsoleReceiveTimeout{8};

class WsTransport final : public RfbTransport {
 public:
  explicit WsTransport(WsConnection& ws) : ws_(ws) {}

  Read read() override;
  RfbResult<Unit> write(std::span<const std::uint8_t> message) override;
  void close() override;

 private:
  WsConnection& ws_;
  bool open_ = true;
};

}  // namespace cv
