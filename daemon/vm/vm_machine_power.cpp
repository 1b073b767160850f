/*
 * Carries out power actions and deals with QEMU's end. Actions are checked on the strand and sent
 * over QMP; a stop asks QEMU to quit and kills it if that takes too long. The pidfd then leads to
 * on_exit, which takes live_ away, settles the final state and answers the replies that waited in
 * it. A relaunch is a stop with after_exit set, so the new QEMU starts only after the old one is
 * cleared away.
 */
#include "vm/vm_machine_live.hpp"

#include "core/detached_process.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "jobs/job_table.hpp"
#include "core/text_tail.hpp"
#include "vm/console_bridge.hpp"
#include "vm/machine_process.hpp"
#include "vm/qmp_client.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/start_failure.hpp"
#include "vm/vm_problems.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <unistd.h>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;

// ---- actions --------------------------------------------------------------------

void VmMachine::action(const std::string& action, MachineReply reply) {
  // Handlers hold self so that the machine outlives them; this alone would not keep it.
  auto self = shared_from_this();
  asio::post(strand_, [this, self, action, reply = std::move(reply)]() mutable {
    // Read on the strand, not by the caller: the state may change before this handler runs.
    const cv::MachineState st = state();
    auto refuse = [&] { reply(Reply::error(409, "That isn't possible while it's " + std::string(st.wire()) + ".")); };
    std::string busy;
    // An active job blocks every action, stop included.
    if (ctx_.jobs.any_active_for_vm(id_, &busy)) {
      reply(Reply::error(409, "Wait until \xE2\x80\x9C" + busy + "\xE2\x80\x9D is done."));
      return;
    }
    // A QEMU told to quit can still show as Running. Such actions wait for its end, so that the
    // refusal names the final state.
    const bool ending = live_ && live_->asked_stop;
    if (action == "start") {
      // Either sign of a QEMU is enough to refuse; a second one would share its folders.
      if (st.is_live() || live_) return refuse();
      start_on_strand(std::move(reply));
    } else if (action == "shutdown") {
      if (st != cv::MachineState::Running) return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      // system_powerdown only presses the guest's power button. Success therefore means
      // ShuttingDown, and the guest may take its time or ignore it.
      live_->qmp->execute("system_powerdown", json::object(), [this, self, reply](QmpReply r) mutable {
        if (!r.ok() && (!live_ || live_->asked_stop || r.error().cls == "Disconnected"))
          return refuse_when_ended(std::move(reply));
        if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
        // Checked again, because an event may have changed the state while the answer was on its
        // way.
        if (live_ && state() == cv::MachineState::Running) set_state(cv::MachineState::ShuttingDown);
        reply(Reply::json({{"state", state()}}));
      });
    } else if (action == "stop") {
      if (!st.is_live() && !live_) return refuse();
      stop(std::move(reply));
    } else if (action == "pause") {
      if (st != cv::MachineState::Running) return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      // Set before the command goes out: the STOP event can come before the answer, and without
      // the flag it would be treated as a guest that stopped by itself.
      live_->asked_pause = true;
      simple_command("stop", cv::MachineState::Paused, std::move(reply));
    } else if (action == "resume") {
      if (st != cv::MachineState::Paused) return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      simple_command("cont", cv::MachineState::Running, std::move(reply));
    } else if (action == "reset") {
      if (st != cv::MachineState::Running && st != cv::MachineState::Paused) return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      simple_command("system_reset", std::nullopt, std::move(reply));
    } else if (action == "relaunch") {
      if (st != cv::MachineState::Stuck && st != cv::MachineState::Paused && st != cv::MachineState::Running && st != cv::MachineState::Starting) return refuse();
      // Set before stop(), so that on_exit() finds it. The new start answers the caller, which is
      // why stop() gets no reply.
      live_->after_exit = [this, self, reply]() mutable { start_on_strand(std::move(reply)); };
      stop(nullptr);
    } else {
      reply(Reply::error(404, "There's no action " + action + "."));
    }
  });
}

// Sends a QMP command without arguments and, on success, sets the state to want. nullopt leaves
// the state alone, as for a reset.
void VmMachine::simple_command(const char* qmp, std::optional<cv::MachineState> want, MachineReply reply) {
  auto self = shared_from_this();
  live_->qmp->execute(qmp, json::object(), [this, self, want, reply](QmpReply r) mutable {
    // The monitor went because QEMU is ending: that is the machine's state, not QEMU refusing.
    if (!r.ok() && (!live_ || live_->asked_stop || r.error().cls == "Disconnected"))
      return refuse_when_ended(std::move(reply));
    if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
    if (live_ && want) set_state(*want);
    reply(Reply::json({{"state", state()}}));
  });
}

// While QEMU is still ending, the reply is kept for on_exit(), which refuses it with the state the
// machine ended in; with live_ gone it is refused at once.
void VmMachine::refuse_when_ended(MachineReply reply) {
  if (live_) {
    live_->ended_refusals.push_back(std::move(reply));
    return;
  }
  reply(Reply::error(409, "That isn't possible while it's " + std::string(state().wire()) + "."));
}

// Needs live_ to be set. The reply may be empty; otherwise on_exit() answers it, so it goes out
// only when QEMU has really ended.
void VmMachine::stop(MachineReply reply) {
  auto self = shared_from_this();
  Live& l = *live_;
  l.asked_stop = true;
  if (reply) l.stop_replies.push_back(std::move(reply));
  if (l.qmp && l.qmp->connected()) {
    l.qmp->execute("quit", json::object(), [](QmpReply) {});
    // quit has 3 s to work. An exit within that time cancels the timer, and the handler then sees
    // ec and kills nothing.
    l.kill_timer.expires_after(std::chrono::seconds(3));
    l.kill_timer.async_wait([this, self](boost::system::error_code ec) {
      if (!ec) kill_now();
    });
  } else {
    kill_now();
  }
}

void VmMachine::kill_now() {
  // Signalled through the pidfd, so a process that reused the pid can't be hit. Cleaning up is
  // left to the exit watch.
  if (live_ && live_->pidfd.is_open()) send_signal(live_->pidfd.native_handle(), SIGKILL);
}

// ---- exit -------------------------------------------------------------------------

void VmMachine::watch_exit() {
  auto self = shared_from_this();
  // A pidfd turns readable when its process exits. This waits once; on_exit() calls it again if
  // the process is still there.
  live_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, [this, self](boost::system::error_code ec) {
    if (ec || !live_ || live_->detached) return;
    on_exit();
  });
}

void VmMachine::on_exit() {
  ExitInfo info;
  // Only a parent can collect an exit status, so for a QEMU this engine didn't start info.known
  // may be false.
  if (!pidfd_exited(live_->pidfd.native_handle(), live_->own_child, &info)) {
    watch_exit();
    return;
  }
  std::unique_ptr<Live> gone;
  const cv::MachineState before = state();
  const std::vector<std::string> said = log_lines_since_start();
  // The last line QEMU wrote is taken as the reason. If it wrote nothing and info.how is "code 1",
  // the text is "it ended with code 1".
  std::string line = said.empty() ? std::string() : said.back();
  if (line.empty()) line = info.known ? "it ended with " + info.how : "it ended";
  // A start QEMU refused names the setting QEMU stopped at.
  StartFailure refused = explain_start_failure(said, live_->program, live_->owners, line);
  // Under KVM, QEMU's own words may say KVM couldn't run it: then say what to do.
  const bool kvm_failed = live_->accel == "kvm" && kvm_failed_in(said);
  if (kvm_failed) {
    refused.text += std::string(" ") + kKvmCouldNotRun;
    refused.problem.message += std::string(" ") + kKvmCouldNotRun;
  }
  // An end is clean if it was asked for, or if the guest shut down and the exit status doesn't
  // contradict it. An unknown status doesn't. A QEMU killed from outside has neither flag and
  // counts as crashed.
  bool clean = live_->asked_stop || (live_->shutdown_seen && (!info.known || info.clean));
  cv::MachineState next;
  {
    std::lock_guard l(mu_);
    // live_ is empty from here, so the replies and after_exit below see a machine without QEMU;
    // the rest works on gone.
    gone = std::move(live_);
    typing_queued_ -= gone->typing.size();
    // An end before the handshake is a failed start: Stopped, not Crashed, with the reason kept as
    // a problem unless a stop was asked for.
    if (!gone->handshake_done) {
      next = cv::MachineState::Stopped;
      if (!gone->asked_stop) problems_.push_back(refused.problem);
    } else if (clean) {
      next = cv::MachineState::Stopped;
    } else {
      next = cv::MachineState::Crashed;
      cv::Problem crash = problem_qemu_exited(line);
      if (kvm_failed) crash.message += std::string(" ") + kKvmCouldNotRun;
      problems_.push_back(std::move(crash));
    }
    state_ = next;
  }
  note("QEMU ended (" + (info.known ? info.how : std::string("not started by this engine")) + "), now " + std::string(next.wire()));
  gone->ping_timer.cancel();
  gone->kill_timer.cancel();
  gone->start_timer.cancel();
  if (gone->qmp) gone->qmp->close();
  if (gone->swtpm_pidfd >= 0) {
    send_signal(gone->swtpm_pidfd, SIGTERM);
    pidfd_exited(gone->swtpm_pidfd, true, nullptr);
    ::close(gone->swtpm_pidfd);
  }
  for (auto& w : gone->viewers)
    if (auto v = w.lock()) v->end(1000, "The virtual machine stopped.");
  // Before after_exit, whose new start prepares this same folder again.
  remove_runtime_dir(runtime());
  publish(kChangeState);
  if (gone->start_reply) {
    auto r = std::move(gone->start_reply);
    // A start cut short by a stop is answered with the final state, not as an error.
    if (gone->asked_stop) r(Reply::json({{"state", next}}));
    else r(Reply::error(409, refused.text));
  }
  for (auto& r : gone->stop_replies) r(Reply::json({{"state", next}}));
  for (auto& r : gone->ended_refusals) r(Reply::error(409, "That isn't possible while it's " + std::string(next.wire()) + "."));
  refresh_disk_bytes();
  // Last, since a relaunch starts here and sets a new live_.
  if (gone->after_exit) gone->after_exit();
  (void)before;
}

}  // namespace cvd
