/*
 * Runs the QEMU installation as a background job. offer() decides whether it is possible here,
 * start() creates the job and a worker thread, and run() on that thread turns apt's output into
 * job progress and ends the job. `running_` admits one install at a time and `stopping_` makes the
 * worker let go; both are atomic because the worker uses them without a lock. `mu_` guards
 * `worker_` and is held while joining, so run() must never take it.
 */
#include "installs/qemu_installer.hpp"

#include <cstdlib>

#include "core/engine_context.hpp"
#include "core/find_program.hpp"
#include "core/log.hpp"
#include "format/command_line.hpp"
#include "host/host_state.hpp"
#include "installs/apt_status.hpp"
#include "installs/followed_program.hpp"
#include "jobs/job_table.hpp"
#include "settings/settings_store.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
// The timeout message in run() spells this limit out as "an hour", so the two have to change
// together.
constexpr auto kInstallTimeout = std::chrono::hours(1);
constexpr int kPromptDismissed = 126;  // pkexec: the user dismissed the password prompt

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// What a job message may hold: one line without control characters.
std::string plain_line(std::string_view line) {
  std::string out;
  for (char c : line) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative, compare
    // below 0x20 and be dropped. A tab becomes a space, so words stay apart.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
    else if (c == '\t') out.push_back(' ');
  }
  const auto start = out.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  const auto end = out.find_last_not_of(' ');
  return out.substr(start, end - start + 1);
}
}  // namespace

// APT::Status-Fd=1 mixes apt's machine-readable status lines into stdout, where run() picks them
// out with parse_apt_status. The noninteractive frontend is needed because stdin is /dev/null and
// nobody could answer a package's questions.
std::vector<std::string> qemu_install_argv() {
  return {"pkexec", "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-o",
          "APT::Status-Fd=1", "qemu-system-x86", "qemu-utils", "ovmf", "swtpm"};
}

QemuInstaller::QemuInstaller(EngineContext& ctx) : ctx_(ctx) {}

// Destroying a std::thread that is still joinable ends the process, so the worker is joined first.
QemuInstaller::~QemuInstaller() { stop(); }

InstallOffer QemuInstaller::offer() const {
  InstallOffer offer;
  const auto argv = qemu_install_argv();
  offer.command = cv::join_args(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The first obstacle found is the one reported, and `can_run` is simply the absence of a reason.
  if (!find_program("apt-get")) {
    offer.reason = "Corrivan installs QEMU with apt, which this computer doesn't have.";
  } else if (!find_program("pkexec")) {
    offer.reason = "Corrivan asks for your password with pkexec, which this computer doesn't have "
                   "(Debian package pkexec).";
  } else if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    offer.reason = "Corrivan can ask for your password only in a desktop session.";
  }
  offer.can_run = !offer.reason;
  return offer;
}

std::optional<json> QemuInstaller::start(Refusal* refusal) {
  const InstallOffer o = offer();
  if (!o.can_run) {
    refusal->message = *o.reason;
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // Checked under `mu_`: either stop() has already set the flag and the install is refused, or the
  // worker is created before stop() gets the lock and is then joined by it.
  if (stopping_) {
    refusal->message = "Corrivan's engine is stopping.";
    return std::nullopt;
  }
  // Tests and claims in one step. The claim is released by run() at its end.
  if (running_.exchange(true)) {
    refusal->message = "QEMU is already being installed.";
    return std::nullopt;
  }
  // Needed even though that install is over: assigning to a std::thread that is still joinable
  // ends the process.
  if (worker_.joinable()) worker_.join();  // the previous install, already ended
  JobSpec job_spec;
  job_spec.kind = "install-qemu";
  job_spec.title = "Installing QEMU";
  json job = ctx_.jobs.create(job_spec);
  const std::string id = cv::json_text_or_empty(job, "id");
  JobProgress waiting;
  waiting.stage = "waiting for your password";
  ctx_.jobs.progress(id, waiting);
  ctx_.jobs.set_running(id);  // a state change goes out at once, with the stage
  worker_ = std::thread([this, id, pkexec = *find_program("pkexec")] { run(id, pkexec); });
  // Read again so the reply shows the running state and the stage; `job` was taken while it was
  // still queued.
  return ctx_.jobs.get(id).value_or(job);
}

void QemuInstaller::run(std::string id, std::string pkexec) {
  std::atomic<bool> cancel{false};
  ctx_.jobs.on_cancel(id, [&cancel] { cancel = true; });
  bool apt_runs = false;
  std::string last_line;
  FollowHooks hooks;
  hooks.on_line = [&](std::string_view raw) {
    const std::string line = plain_line(raw);
    if (line.empty()) return;
    // Remembered because it becomes the failure message if apt ends with an error.
    last_line = line;
    JobProgress step;
    if (!apt_runs) {
      // Past the password prompt apt runs as root: it can't be stopped from here any
      // more, and cutting a package manager off halfway would break the system.
      apt_runs = true;
      ctx_.jobs.set_cancellable(id, false);
      step.stage = "installing";
    }
    if (const auto status = parse_apt_status(line)) {
      // Members left unset keep the job's earlier values, so lines from other phases don't move
      // the progress bar.
      if (status->installing) step.progress = status->fraction;
      if (!status->text.empty()) step.message = status->text;
    }
    ctx_.jobs.progress(id, step);
  };
  // A cancel counts only until the first line of output; after that the program is left to finish
  // or reach the deadline.
  hooks.stop = [&] { return cancel.load() && !apt_runs; };
  hooks.abandon = [this] { return stopping_.load(); };

  std::vector<std::string> argv = qemu_install_argv();
  // follow_program needs an absolute path in argv[0], while the shared argv holds the bare name.
  argv.front() = pkexec;
  const auto outcome = follow_program(argv, ctx_.paths.install_log(),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kInstallTimeout), hooks);
  if (outcome.abandoned) {
    running_ = false;
    return;  // the engine is stopping; the job table records how it ended
  }
  if (!outcome.started) {
    log_warn("job:" + id, "pkexec didn't start: " + outcome.error);
    ctx_.jobs.finish_failed(id, "Corrivan couldn't start pkexec: " + outcome.error + ".");
  } else if (outcome.exit_code == kPromptDismissed || (cancel && !apt_runs && !outcome.timed_out)) {
    // A cancel at the prompt ends pkexec by a signal, which leaves exit_code at -1, so it is
    // recognised by the flag and not by the status. A timeout is excluded and reported as a
    // failure.
    ctx_.jobs.finish_cancelled(id);
  } else if (outcome.exit_code == 0) {
    JobProgress rescan;
    rescan.message = "Looking for QEMU…";
    ctx_.jobs.progress(id, rescan);
    // The rescan comes before finish_done, so whoever sees the job done can already list the new
    // builds. The result counts only builds that work.
    const json s = ctx_.settings.snapshot();
    ctx_.host.rescan(s["installs"], cv::json_text_or_empty(s, "default_install"));
    std::int64_t working = 0;
    for (const auto& in : ctx_.host.facts().installs) working += in.ok ? 1 : 0;
    ctx_.jobs.finish_done(id, json{{"installs", working}});
  } else if (outcome.timed_out) {
    // Tested before `last_line`, which would otherwise present an ordinary progress line as the
    // cause.
    ctx_.jobs.finish_failed(id, "The installation didn't finish within an hour.");
  } else if (!last_line.empty()) {
    ctx_.jobs.finish_failed(id, last_line);
  } else {
    ctx_.jobs.finish_failed(id, outcome.signal ? "The installation was stopped by signal " +
                                                     std::to_string(outcome.signal) + "."
                                               : "The installation ended with status " +
                                                     std::to_string(outcome.exit_code) + ".");
  }
  // Released only after the job has ended, so a second install can't start while the first job
  // still shows as active.
  running_ = false;
}

void QemuInstaller::stop() {
  // Set before taking the lock, so the worker can see it through `abandon` and return, which the
  // join below waits for. A second call finds nothing to join, so the destructor may follow an
  // explicit stop().
  stopping_ = true;
  std::lock_guard lock(mu_);
  if (worker_.joinable()) worker_.join();
}

}  // namespace cvd
