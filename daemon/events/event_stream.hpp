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
  // The defaults, unless the test engine's seams say otherwise (core/test_seams.hpp):
  // tests shorten them to see a quiet stream outlast the limit.
  static EventStreamTiming engine_timing();
};

void register_event_stream(Router& router, EventHub& hub,
                           EventStreamTiming timing = EventStreamTiming::engine_timing());

}  // namespace cvd
