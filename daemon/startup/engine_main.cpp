#include "startup/engine_main.hpp"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "create/create_module.hpp"
#include "events/event_hub.hpp"
#include "host/host_state.hpp"
#include "http/http_server.hpp"
#include "http/route.hpp"
#include "images/images_module.hpp"
#include "installs/installs_module.hpp"
#include "jobs/job_table.hpp"
#include "lan/lan_module.hpp"
#include "lan/remote_access.hpp"
#include "settings/settings_store.hpp"
#include "startup/core_routes.hpp"
#include "startup/handoff_file.hpp"
#include "startup/instance_lock.hpp"
#include "startup/run_dir.hpp"
#include "storage/storage_module.hpp"
#include "vm/vm_module.hpp"
#include "engine/records/json_members.hpp"
#include "engine/version.hpp"

namespace cvd {

namespace {
constexpr int kIoThreads = 2;
constexpr int kBlockingThreads = 4;
constexpr int kJobThreads = 4;
constexpr int kJobStopWaitMs = 5000;

int fail(const std::string& text) {
  std::fprintf(stderr, "corrivan-engine: %s\n", text.c_str());
  return 1;
}

// The application creates engine.log 0666 before its umask: make our output private.
void make_output_private(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) ::fchmod(fd, 0600);
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Each connection, machine socket and log holds a descriptor; the usual soft limit of
// 1,024 is far below what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The first stop signal, handed from the io threads to the main thread.
class StopSignal {
 public:
  void set(int signo) {
    std::lock_guard lock(mu_);
    if (signo_ == 0) signo_ = signo;
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return signo_ != 0;
  }
  int wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return signo_ != 0; });
    return signo_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int signo_ = 0;
};

std::string signal_name(int signo) {
  const char* abbrev = ::sigabbrev_np(signo);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(signo);
}
}  // namespace

int engine_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--version") {
      std::printf("corrivan-engine %s\n", cv::kVersion);
      return 0;
    }
    if (a == "--help") {
      std::printf(
          "Usage: corrivan-engine --background\n"
          "Corrivan's engine: runs the virtual machines and serves the Corrivan application\n"
          "on a loopback address written to engine.json in the run directory.\n"
          "  --background  serve (in the foreground: the engine never forks)\n"
          "  --version     print the version and exit\n"
          "  --help        print this help and exit\n");
      return 0;
    }
    if (a != "--background") return fail("unknown option " + a + " (try --help)");
  }

  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  make_output_private(STDOUT_FILENO);
  make_output_private(STDERR_FILENO);
  raise_descriptor_limit();

  boost::asio::io_context io(kIoThreads);
  // Stop hooks post to machine strands and wait: the io threads must run until the last
  // hook is done, not leave as soon as the listener and the timers are gone.
  auto work = boost::asio::make_work_guard(io);
  // Stop signals go to the signal_set from here on, before anything slow starts. A closed
  // terminal (SIGHUP) or SIGQUIT stops the engine as cleanly as SIGTERM.
  boost::asio::signal_set signals(io);
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signals.add(signo);
  StopSignal stop;
  signals.async_wait([&stop](const boost::system::error_code& ec, int signo) {
    if (!ec) stop.set(signo);
  });

  auto run_dir = prepare_run_dir();
  if (!run_dir.ok()) return fail(run_dir.error());
  // An engine still shutting its machines down may hold the lock; a stop signal meanwhile
  // ends this one at once (no io thread runs yet, so the wait delivers it).
  EnginePaths paths = resolve_engine_paths(run_dir.value());
  auto lock = acquire_instance_lock(paths.lock_file(), [&](std::chrono::milliseconds pause) {
    io.run_one_for(pause);
    return !stop.requested();
  });
  if (!lock.ok()) {
    if (stop.requested()) {
      log_info("engine", "stopped while another engine held the lock");
      return 0;
    }
    return fail(lock.error());
  }

  SettingsStore settings(paths.settings_file(), paths.data_dir, host_name());
  paths.data_dir = settings.data_dir();
  if (auto made = make_private_dirs(paths.data_dir); !made.ok()) return fail(made.error());

  HostState host(paths.probes_file());
  {
    const auto s = settings.snapshot();
    // Stored as the user left the file: a default of another kind reads as none.
    host.rescan(s["installs"], cv::json_text_or_empty(s, "default_install"));
  }
  EventHub events(io);
  JobTable jobs(paths.jobs_file().string(), events);
  Router router;
  boost::asio::thread_pool blocking(kBlockingThreads);
  boost::asio::thread_pool job_threads(kJobThreads);

  // The server outlives the modules: a machine that ends with the engine may still hold
  // a request's reply, whose last copy answers through the server's connection threads.
  const std::string token = random_hex(32);
  const TokenCheck token_check(token);
  HttpServer server(io, router, token_check);

  EngineContext ctx{io, blocking, job_threads, paths, settings, jobs, events, router, host, {}};
  recover_interrupted_jobs(ctx);
  register_core_routes(ctx);
  // The modules, owned here: their routes and hooks point at them, and they end after
  // the threads that run those have.
  const std::shared_ptr<VmRegistry> machines = register_vm_module(ctx);
  const std::shared_ptr<StorageContext> storage = register_storage_module(ctx, *machines);
  const std::shared_ptr<CreateContext> create = register_create_module(ctx, *machines);
  const std::shared_ptr<ImagesModule> images = register_images_module(ctx, *machines);
  const std::shared_ptr<QemuInstaller> installer = register_installs_module(ctx);
  const std::shared_ptr<RemoteAccess> remote_access = register_lan_module(ctx);
  RemoteAccess& remote = *remote_access;

  auto port = server.listen();
  if (!port.ok()) return fail(port.error());
  server.start_accepting();
  remote.start(port.value(), token);

  std::vector<std::thread> threads;
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });

  // Only now, with requests answered, may the application find us.
  const std::string url = "http://127.0.0.1:" + std::to_string(port.value()) + "/";
  if (auto written = write_handoff(paths.handoff_file(), url, token, static_cast<int>(::getpid())); !written.ok()) {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return fail(written.error());
  }
  log_info("engine", "serving on " + url + " (pid " + std::to_string(::getpid()) + ")");

  const int signo = stop.wait();
  log_info("engine", "stopping (" + signal_name(signo) + ")");
  server.stop();
  events.close_all(1001);
  jobs.stop_all(kJobStopWaitMs);
  for (auto& hook : ctx.stop_hooks) hook();
  remove_handoff_if_ours(paths.handoff_file(), static_cast<int>(::getpid()));

  // Give event streams a moment to send their close frames, then end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  job_threads.stop();
  job_threads.join();
  blocking.stop();
  blocking.join();
  log_info("engine", "stopped");
  return 0;
}

}  // namespace cvd
