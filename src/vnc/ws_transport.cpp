/*
 * Turns the WebSocket's read results into the ends the RFB session knows and keeps open_ in step:
 * a closed connection, a failed read or a failed write clears it, so close() sends no frame on a
 * dead connection.
 */
#include "vnc/ws_transport.hpp"

#include "engine/client/websocket.hpp"

namespace cv {

RfbTransport::Read WsTransport::read() {
  WsReadResult r = ws_.read_in_place(kConsoleReceiveTimeout);
  if (r.message) {
    if (r.message->kind != WsMessage::Kind::Binary) return {};
    return {ReadEnd::Binary, ws_.last_payload(), {}};
  }
  switch (r.end) {
    case WsReadEnd::TimedOut:
      return {};
    case WsReadEnd::Closed:
      open_ = false;
      return {ReadEnd::Closed, {}, {}};
    case WsReadEnd::Failed:
      break;
  }
  open_ = false;
  return {ReadEnd::Failed, {}, r.error};
}

RfbResult<Unit> WsTransport::write(std::span<const std::uint8_t> message) {
  auto written = ws_.write_binary(message);
  if (!written) {
    open_ = false;
    return make_error(written.error().message);
  }
  return Unit{};
}

void WsTransport::close() {
  // A close frame only where the connection is still there to carry it.
  if (open_) ws_.close(std::chrono::milliseconds(500));
  // A second call finds this cleared and sends nothing.
  open_ = false;
}

}  // namespace cv
