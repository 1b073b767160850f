/*
 * Keeps the machine's state in step with a running QEMU and passes commands to it. QMP events move
 * the state, and a repeated query-status finds a QEMU that no longer answers. monitor and
 * qmp_command post outside commands to the strand and accept them only after the handshake. QEMU
 * can end while an answer is awaited, so handlers that use live_ test it again.
 */
#include "vm/vm_machine_live.hpp"

#include "core/log.hpp"
#include "core/text_tail.hpp"
#include "vm/monitor_policy.hpp"
#include "vm/qmp_client.hpp"
#include "vm/vm_problems.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;

void VmMachine::on_qmp_event(const std::string& event, const json& data) {
  if (!live_) return;
  auto self = shared_from_this();
  if (event == "SHUTDOWN") {
    // Only noted here; on_exit() uses it to tell a shutdown from a crash.
    live_->shutdown_seen = true;
  } else if (event == "POWERDOWN") {
    set_state(cv::MachineState::ShuttingDown);
  } else if (event == "RESUME") {
    {
      std::lock_guard l(mu_);
      // The guest runs again, so the problem no longer holds.
      std::erase_if(problems_, [](const cv::Problem& p) { return p.code == "guest-stopped"; });
    }
    set_state(cv::MachineState::Running);
  } else if (event == "STOP") {
    // A pause typed in the monitor is the user's own, like the pause action.
    if (live_->asked_pause || live_->asked_stop || live_->monitor_pause) {
      // Each request covers one STOP: the next one without a request counts as the guest's own.
      // During a stop the state is left to on_exit().
      live_->asked_pause = false;
      live_->monitor_pause = false;
      if (!live_->asked_stop) set_state(cv::MachineState::Paused);
      return;
    }
    set_state(cv::MachineState::Paused);
    // The event doesn't say why the guest stopped; the status does, for example "io-error".
    live_->qmp->execute("query-status", json::object(), [this, self](QmpReply r) {
      if (!live_) return;
      std::string reason = r.ok() ? cv::json_text(r.value(), "status").value_or("paused") : "paused";
      // "shutdown" is left to the exit watch, and "running" means the guest has already gone on.
      if (reason == "shutdown" || reason == "running") return;
      const auto cfg = shared_config();
      std::string policy = cv::json_text_or_empty(cv::json_object_member(*cfg, "behaviour"), "on_stuck_pause");
      if (policy == "relaunch") {
        // Nobody waits for this start, but it calls its reply without a test, so it gets one that
        // does nothing.
        live_->after_exit = [this, self] { start_on_strand([](Reply) {}); };
        stop(nullptr);
      } else if (policy != "ignore") {
        std::lock_guard l(mu_);
        // Reached for any other policy, an unset one included.
        problems_.push_back(problem_guest_stopped(reason, live_->accel == "kvm"));
      }
      publish(kChangeOther);
    });
  }
  (void)data;
}

// Every 5 s a query-status; three unanswered in a row mean `stuck`.
void VmMachine::ping() {
  auto self = shared_from_this();
  live_->ping_timer.expires_after(std::chrono::seconds(5));
  live_->ping_timer.async_wait([this, self](boost::system::error_code ec) {
    if (ec || !live_ || live_->detached) return;
    // The first query goes out at 5 s. If none is answered, missed_pings is 1 at 10 s, 2 at 15 s
    // and 3 at 20 s, when the state becomes Stuck. The state test keeps the problem from being
    // added again at each later round.
    if (live_->unanswered_pings > 0 && ++live_->missed_pings >= 3 && state() != cv::MachineState::Stuck) {
      // Remembered so that a late answer brings back, say, Paused and not simply Running.
      live_->before_stuck = state();
      {
        std::lock_guard l(mu_);
        problems_.push_back(problem_qmp_unreachable());
      }
      set_state(cv::MachineState::Stuck);
    }
    ++live_->unanswered_pings;
    live_->qmp->execute("query-status", json::object(), [this, self](QmpReply r) {
      if (!live_ || !r.ok()) return;
      live_->unanswered_pings = 0;
      live_->missed_pings = 0;
      if (state() == cv::MachineState::Stuck) {
        {
          std::lock_guard l(mu_);
          std::erase_if(problems_, [](const cv::Problem& p) { return p.code == "qmp-unreachable"; });
        }
        set_state(live_->before_stuck.value_or(cv::MachineState::Running));
      }
    });
    // Goes on while Stuck too: that is how a QEMU that answers again is noticed.
    ping();
  });
}

void VmMachine::monitor(std::string command, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, command = std::move(command), reply = std::move(reply)] {
    const cv::MachineState st = state();
    if (!live_ || !live_->handshake_done || !st.is_live() || st == cv::MachineState::Starting)
      return reply(Reply::error(409, "Start the virtual machine first."));
    // QEMU sends the STOP event before its answer, so the flag covers exactly this command.
    if (monitor_command_word(command) == "stop") live_->monitor_pause = true;
    // Only compared, never followed: after a relaunch live_ is another QEMU's, and its flag must
    // stay as it is.
    const Live* asked_of = live_.get();
    live_->qmp->execute("human-monitor-command", {{"command-line", command}}, [this, self, asked_of, reply](QmpReply r) {
      if (live_.get() == asked_of) live_->monitor_pause = false;
      if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
      std::string out = cv::json_as_text(&r.value()).value_or("");
      // At most 1 MiB is cleaned and returned; the rest is cut off.
      if (out.size() > 1024 * 1024) out.resize(1024 * 1024);
      std::string clean;
      for (const auto& line : sanitize_lines(out)) clean += line + "\n";
      // The loop ends each line with a newline. If QEMU's text had none at its end, the last is
      // taken off again: "a\nb" becomes "a\nb\n", then "a\nb".
      if (!out.empty() && out.back() != '\n' && !clean.empty()) clean.pop_back();
      reply(Reply::json({{"output", clean}}));
    });
  });
}

void VmMachine::qmp_command(std::string command, json arguments,
                            std::function<void(std::optional<cv::Result<json, std::string>>)> done) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, command = std::move(command), arguments = std::move(arguments),
                       done = std::move(done)]() mutable {
    // nullopt means the command wasn't sent, because no QEMU is ready for it; an error inside the
    // result means it was sent and failed.
    if (!live_ || !live_->handshake_done || !live_->qmp || !live_->qmp->connected()) return done(std::nullopt);
    live_->qmp->execute(std::move(command), std::move(arguments), [done](QmpReply r) {
      if (r.ok()) return done(cv::Result<json, std::string>(std::move(r.value())));
      done(cv::Result<json, std::string>(cv::make_error(r.error().desc)));
    });
  });
}

}  // namespace cvd
