#pragma once
// The console thread: one per console connection, named "vnc". It opens the
// machine's console WebSocket and runs the RFB session over it; everything it
// has to say reaches the main thread as ConsoleEvent values, the last always an
// Error.

#include <memory>
#include <string>

#include "engine/client/engine_client.hpp"
#include "vnc/console_event.hpp"
#include "vnc/input_queue.hpp"
#include "vnc/shared_framebuffer.hpp"

namespace cv {

struct ConsoleStart {
  EngineClient client;
  std::string path;  // "api/vms/{id}/vnc", the id already encoded
  std::shared_ptr<SharedFramebuffer> framebuffer;
  InputReceiver input_rx;
  ConsoleEventSink events_tx;
};

// The thread's body.
void run_vnc_session(ConsoleStart start);

// Starts a thread named "vnc" running run_vnc_session. Nobody waits for it
// while the program runs; `stopper` lets stop_console_threads end it at quit.
void start_vnc_thread(ConsoleStart start, InputQueueStop stopper);

// Stops every console thread still running (its queue closed, its socket shut
// down) and joins them all. Called once the application has stopped.
void stop_console_threads();

}  // namespace cv
