// A program that ends the way the application may: an engine client made, a worker
// thread that used the TLS library (as curl's requests do) still finishing while the
// process exits. Its exit status, and under the sanitizers their silence, say whether
// the library's state came through the exit whole.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/client/engine_client.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_started = false;
bool g_release = false;
std::thread* g_worker = nullptr;

// Registered before anything of the TLS library, so it runs after the library's own
// exit handler, if it has one: the worker ends once that has run.
void end_worker_at_exit() {
  {
    std::lock_guard lock(g_mutex);
    g_release = true;
  }
  g_changed.notify_all();
  g_worker->join();
  delete g_worker;
}

}  // namespace

int main() {
  std::atexit(end_worker_at_exit);
  cv::EngineClient client("http://127.0.0.1:9/", "token");
  g_worker = new std::thread([] {
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);  // the thread's own state in the library
    ERR_clear_error();
    std::unique_lock lock(g_mutex);
    g_started = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_release; });
  });
  std::unique_lock lock(g_mutex);
  g_changed.wait(lock, [] { return g_started; });
  return 0;
}
