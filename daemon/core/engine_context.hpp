#pragma once
// What a module gets at start-up. Everything referenced here lives until the process
// ends; the io_context runs on 2 threads, so handlers must guard their own state.

#include <functional>
#include <memory>
#include <vector>

#include "core/engine_paths.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace cvd {

class Router;
class SettingsStore;
class JobTable;
class EventHub;
class HostState;

struct EngineContext {
  boost::asio::io_context& io;        // HTTP, WebSockets, timers; 2 threads
  boost::asio::thread_pool& blocking; // 4 threads for requests' blocking work (files, qemu-img info): never block `io`
  // Jobs' own threads (copies, conversions, scans): each job holds one for its whole run,
  // so long copies never keep a request waiting for `blocking`. A job past them waits `queued`.
  boost::asio::thread_pool& job_threads;
  EnginePaths paths;
  SettingsStore& settings;
  JobTable& jobs;
  EventHub& events;
  Router& router;
  HostState& host;                    // host facts and QEMU installs (probed at start and on rescan)

  // Run when a stop signal arrives, after the listener closed and jobs were cancelled,
  // on a thread that may block (up to a few seconds in all); the io threads keep running
  // until every hook returned. Stage 2 disconnects from QEMU here and leaves the
  // processes running.
  void on_stop(std::function<void()> hook) { stop_hooks.push_back(std::move(hook)); }
  std::vector<std::function<void()>> stop_hooks;
};

}  // namespace cvd
