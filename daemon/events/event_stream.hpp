#pragma once
// The `api/events` WebSocket: the first burst, then the hub's messages; bounded
// outbound queue (1 MiB, else close 1008), pings every 20 s, 60 s of silence drops it.

namespace cvd {

class Router;
class EventHub;

void register_event_stream(Router& router, EventHub& hub);

}  // namespace cvd
