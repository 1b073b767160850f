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

namespace cv {

namespace {

// How long a read waits before the queued input gets its turn: input typed on
// an idle screen goes out within this time.
constexpr std::chrono::milliseconds kReceiveTimeout{8};

class WsTransport final : public RfbTransport {
 public:
  explicit WsTransport(WsConnection& ws) : ws_(ws) {}

  Read read() override {
    WsReadResult r = ws_.read_in_place(kReceiveTimeout);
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

  RfbResult<Unit> write(std::span<const std::uint8_t> message) override {
    auto written = ws_.write_binary(message);
    if (!written) {
      open_ = false;
      return make_error(written.error().message);
    }
    return Unit{};
  }

  void close() override {
    if (open_) ws_.close(std::chrono::milliseconds(500));
    open_ = false;
  }

 private:
  WsConnection& ws_;
  bool open_ = true;
};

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
    std::thread thread([start = std::move(start), done]() mutable {
      pthread_setname_np(pthread_self(), "vnc");
      run_vnc_session(std::move(start));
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
  for (auto& t : running) t.stopper.stop();
  for (auto& t : running) t.thread.join();
}

}  // namespace cv
