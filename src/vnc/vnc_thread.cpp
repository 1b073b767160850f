/*
 * Runs each console connection on a thread of its own and keeps a list of those threads so that
 * they can be joined. run_vnc_session connects, runs the RFB session over the socket and reports
 * its end as a ConsoleError, after a failed connect as well as after a session. start_vnc_thread
 * also clears out earlier threads whose done flag is set, and stop_console_threads takes over the
 * whole list. One mutex guards the list, and it is not held while joining.
 */
#include "vnc/vnc_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/client/websocket.hpp"
#include "vnc/rfb_session.hpp"
#include "vnc/ws_transport.hpp"

namespace cv {

namespace {

void send_error(const ConsoleStart& start, std::string message, bool refused) {
  if (start.events_tx) start.events_tx(ConsoleError{std::move(message), refused});
}

struct ConsoleThread {
  std::thread thread;
  InputQueueStop stopper;
  std::shared_ptr<std::atomic<bool>> done;
};

struct ConsoleThreads {
  std::mutex mutex;
  std::vector<ConsoleThread> threads;
};

// Never destroyed: a thread still running at exit must not meet a destructor.
ConsoleThreads& console_threads() {
  static auto* threads = new ConsoleThreads;
  return *threads;
}

}  // namespace

void run_vnc_session(ConsoleStart start) {
  const std::string url = console_ws_url(start.client.base_url()) + start.path;
  InputReceiver& input = start.input_rx;
  auto ws = engine_ws_connect(start.client, url, std::string_view("binary"), [&input] { return input.closed(); });
  if (!ws) {
    // Only a connect that fails with status 409 is reported as refused.
    send_error(start, ws.error().message, ws.error().status == 409);
    return;
  }
  WsConnection& connection = ws.value();
  input.set_interrupt([&connection] { connection.shutdown(); });
  std::string why;
  try {
    WsTransport transport(connection);
    RfbSession session(transport, start.framebuffer, input, start.events_tx);
    if (std::getenv("CORRIVAN_CONSOLE_STATS")) session.stats = SessionStats{std::chrono::steady_clock::now()};
    why = run_rfb_session(session);
  } catch (const std::exception& e) {
    // Memory running out mid-stream ends this console, not the program.
    why = e.what();
  }
  // The interrupt refers to connection, which goes away when this function returns, so it is taken
  // out first.
  input.set_interrupt({});
  send_error(start, std::move(why), false);
}

void start_vnc_thread(ConsoleStart start, InputQueueStop stopper) {
  ConsoleThreads& all = console_threads();
  std::vector<std::thread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(all.mutex);
    for (auto it = all.threads.begin(); it != all.threads.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = all.threads.erase(it);
      } else {
        ++it;
      }
    }
    // Started and listed under one lock, so stop_console_threads cannot take the list in between
    // and miss this thread.
    std::thread thread([start = std::move(start), done]() mutable {
      pthread_setname_np(pthread_self(), "vnc");
      run_vnc_session(std::move(start));
      // Set last, so a true flag means that a join will not wait for the session.
      done->store(true);
    });
    all.threads.push_back(ConsoleThread{std::move(thread), std::move(stopper), done});
  }
  // Threads that have ended are past their last act: joining them is quick.
  for (auto& t : finished) t.join();
}

void stop_console_threads() {
  ConsoleThreads& all = console_threads();
  std::vector<ConsoleThread> running;
  {
    std::lock_guard lock(all.mutex);
    running.swap(all.threads);
  }
  // All are told to stop before the first join, so they wind down side by side.
  for (auto& t : running) t.stopper.stop();
  for (auto& t : running) t.thread.join();
}

}  // namespace cv
