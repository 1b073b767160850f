#pragma once
// The `api/events` WebSocket: the first burst, then the hub's messages; bounded
// outbound queue (1 MiB, else close 1008), pings every 20 s, 60 s of silence drops it.

#include <chrono>

namespace cvd {

class Router;
class EventHub;

struct EventStreamTiming {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds silence_limit{60000};
  // The defaults, unless CORRIVAN_EVENTS_PING_MS or CORRIVAN_EVENTS_SILENCE_MS
  // (milliseconds) say otherwise: tests shorten them to see a quiet stream outlast the limit.
  static EventStreamTiming from_environment();
};

void register_event_stream(Router& router, EventHub& hub,
                           EventStreamTiming timing = EventStreamTiming::from_environment());

}  // namespace cvd
