#include "vm/vm_machine_live.hpp"

#include "config/argv_setup.hpp"
#include "config/qemu_argv.hpp"
#include "core/detached_process.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "host/host_state.hpp"
#include "vm/console_bridge.hpp"
#include "vm/machine_process.hpp"
#include "vm/proc_usage.hpp"
#include "vm/qmp_client.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_problems.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <csignal>
#include <future>
#include <memory>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = MachineClock;

void VmMachine::ended_while_away() {
  remove_runtime_dir(runtime());
  {
    std::lock_guard l(mu_);
    state_ = cv::MachineState::Crashed;
    problems_.push_back(problem_qemu_gone_while_away());
  }
  log_warn("vm:" + id_, "QEMU ended while the engine was away");
  publish(kChangeState);
}

void VmMachine::reattach() {
  // Settled here, at start-up before any io thread runs, so that no request ever sees a
  // re-attached machine as stopped; only the QMP handshake follows on the strand.
  auto self = shared_from_this();
  {
    RuntimePaths rp = runtime();
    const auto shared = shared_config();
    const json& cfg = *shared;
    // Without its config the uuid is unknown: the runtime folder alone names the machine.
    const std::string uuid = config_unreadable() ? std::string() : cv::json_text_or_empty(cfg, "uuid");
    const auto pid_file = read_pid_file(rp);
    std::optional<int> pid;
    const auto cmdline = pid_file ? read_cmdline(*pid_file) : std::nullopt;
    if (cmdline && cmdline_is_machines(*cmdline, rp.dir, uuid)) pid = pid_file;
    struct stat st{};
    const bool has_folder = ::stat(rp.dir.c_str(), &st) == 0;
    // No pid file (the engine died before QEMU wrote it) or a stale one: look for the
    // QEMU itself, so that it is never orphaned or started twice.
    if (!pid && has_folder) pid = find_machine_qemu(rp.dir, uuid);
    if (!pid && !pid_file) {
      if (has_folder) remove_runtime_dir(rp);  // a stale folder: no QEMU uses it
      return;
    }
    const int fd = pid ? open_pidfd(*pid) : -1;
    if (fd < 0) return ended_while_away();

    auto live = std::make_unique<Live>(strand_);
    live->pid = *pid;
    live->own_child = false;
    live->pidfd.assign(fd);
    if (auto age = process_age_s(*pid)) live->spawned = Clock::now() - std::chrono::seconds(*age);
    // Forwards and the wanted accelerator come from the configuration it was started with.
    ArgvPlan plan = plan_argv(cfg, ctx_.host.facts(), {id_, folder_, rp.dir}, [](const std::string&) { return true; });
    live->accel = plan.accel.empty() ? "tcg" : plan.accel;
    live->accel_fell_back = plan.accel_fell_back;
    live->forwards = plan.forwards;
    {
      std::lock_guard l(mu_);
      live_ = std::move(live);
      state_ = cv::MachineState::Starting;
    }
    summary_changed();
  }
  asio::post(strand_, [this, self] {
    watch_exit();
    live_->qmp = QmpClient::create(strand_);
    live_->qmp->connect(runtime().qmp_sock(), std::chrono::seconds(5), [this] { return live_ != nullptr; },
                        [this, self](cv::Result<cv::Unit, std::string> r) {
                          if (!live_) return;
                          if (r.ok()) {
                            log_info("vm:" + id_, "re-attached to pid " + std::to_string(live_->pid));
                            return;
                          }
                          // A QEMU that does not answer is of no use and would hold the disks.
                          send_signal(live_->pidfd.native_handle(), SIGKILL);
                          live_->detached = true;
                          live_->pidfd.cancel();
                          {
                            std::lock_guard l(mu_);
                            live_.reset();
                          }
                          ended_while_away();
                        });
    qmp_ready(nullptr);
  });
}

std::future<void> VmMachine::detach() {
  auto self = shared_from_this();
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(strand_, [this, self, done] {
    if (live_) {
      live_->detached = true;
      live_->ping_timer.cancel();
      live_->kill_timer.cancel();
      live_->start_timer.cancel();
      boost::system::error_code ignored;
      live_->pidfd.cancel(ignored);
      if (live_->qmp) live_->qmp->close();
      for (auto& w : live_->viewers)
        if (auto v = w.lock()) v->end(1001, "Corrivan's engine is stopping.");
    }
    done->set_value();
  });
  return fut;
}

}  // namespace cvd
