/*
 * Takes a machine from its configuration to a running QEMU. start_on_strand checks the
 * configuration, files and host ports and prepares the run folder; launch spawns QEMU and sets
 * live_; the answers to the first QMP queries then lead to finish_start. With a TPM enabled,
 * start_swtpm is called in place of launch. Once QEMU runs, the caller's reply waits in
 * live_->start_reply, and the first of three answers it: the finished handshake, the 10 s timer or
 * QEMU's exit.
 */
#include "vm/vm_machine_live.hpp"

#include "config/argv_setup.hpp"
#include "config/qemu_argv.hpp"
#include "core/detached_process.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/outside_file.hpp"
#include "format/text_transforms.hpp"
#include "host/host_state.hpp"
#include "vm/machine_process.hpp"
#include "vm/qmp_client.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/seed_iso.hpp"
#include "vm/usernet_forwards.hpp"
#include "vm/vm_problems.hpp"
#include "engine/records/json_members.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Whether a fixed host port can be bound now (it is released at once).
// 0 when the forward's host port can be bound on its address, else why not (errno).
int port_bind_error(const PlannedForward& f) {
  bool v6 = f.host_addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, (f.proto == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Without SO_REUSEADDR a TCP port whose old connections are still in TIME_WAIT would count as
  // taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(f.host_port));
    inet_pton(AF_INET6, f.host_addr.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(f.host_port));
    inet_pton(AF_INET, f.host_addr.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Saved before close(), which may set errno itself.
  const int why = rc == 0 ? 0 : errno;
  ::close(fd);
  return why;
}

// The machine's own NVRAM, made once from the firmware's template: created
// O_EXCL, so an existing file (the guest's settings) is never overwritten.
// Returns an error text, or "" on success.
std::string copy_nvram_template(const std::string& from, const std::string& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // EEXIST is success: the machine has its NVRAM from an earlier start.
  if (out < 0) return errno == EEXIST ? "" : "Couldn't make " + to + ": " + std::strerror(errno) + ".";
  // The template is named by the configuration: it may be any file.
  auto source = OutsideFile::open(from);
  bool ok = source.ok();
  const int in = ok ? source.value().fd() : -1;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    // A read error or a short write ends the loop with ok false; only reaching the end of the
    // template leaves it true.
    ok = n > 0 && ::write(out, buf, static_cast<std::size_t>(n)) == n;
  }
  ::close(out);
  // A half-written file must not stay: the next start would get EEXIST and take it for the
  // machine's own NVRAM.
  if (!ok) {
    ::unlink(to.c_str());
    return "Couldn't copy the NVRAM template " + from + ".";
  }
  return "";
}

}  // namespace

// Runs on strand_ while live_ is empty: action() checks that for a start, and on_exit() has moved
// live_ away before it calls after_exit. The reply must be callable, since it is called without a
// test.
void VmMachine::start_on_strand(MachineReply reply) {
  if (config_unreadable()) {
    reply(Reply::error(409, "Corrivan can't read its config.json (" + unreadable_why_ + "); repair the file first."));
    return;
  }
  // Keeps the configuration alive for as long as cfg refers into it.
  const auto shared = shared_config();
  const json& cfg = *shared;
  {
    std::lock_guard l(mu_);
    problems_.clear();  // a start clears all problems
  }
  // Refuses the start: logs it, publishes the change and answers 409. A problem, when given, is
  // also kept on the machine, so it can be seen after the reply. The caller must return right
  // after it, as the reply has been used.
  auto fail = [&](std::string text, std::optional<cv::Problem> p = std::nullopt) {
    if (p) {
      std::lock_guard l(mu_);
      problems_.push_back(*p);
    }
    log_warn("vm:" + id_, "start refused: " + text);
    publish(kChangeOther);
    reply(Reply::error(409, std::move(text)));
  };

  HostFacts facts = ctx_.host.facts();
  std::string arch = cv::json_text_or_empty(cfg, "arch");
  if (!pick_install(cfg, facts))
    return fail("No working QEMU for " + (arch.empty() ? std::string("x86_64") : arch) + " is installed.");
  RuntimePaths rp = runtime();
  if (!socket_paths_fit(rp)) return fail(kRunPathTooLong);

  ArgvPlan plan = plan_argv(cfg, facts, {id_, folder_, rp.dir}, path_exists);
  if (!plan.missing.empty())
    return fail(plan.missing.front().what + " " + plan.missing.front().path + " is missing.",
                problem_missing_file(plan.missing.front().what, plan.missing.front().path));
  // Only the first error is told, and missing files come before other errors.
  if (!plan.errors.empty()) return fail(plan.errors.front());
  for (const auto& f : plan.forwards) {
    // Port 0 isn't a fixed port, so there is nothing to try; read_forwards() asks QEMU about its
    // forwards once it runs.
    if (f.host_port == 0) continue;
    const std::string port = std::to_string(f.host_port);
    // For example, host port 80 commonly gives EACCES to an ordinary user, and an address that no
    // interface has gives EADDRNOTAVAIL.
    switch (port_bind_error(f)) {
      case 0:
        break;
      case EACCES:
        return fail("Port " + port + " on " + f.host_addr +
                    " is kept for the administrator on this computer; forward a port from 1024 up instead.");
      case EADDRNOTAVAIL:
        return fail(f.host_addr + " isn't an address of this computer, so port " + port + " can't listen on it.");
      default:
        return fail("Port " + port + " on " + f.host_addr + " is already in use.",
                    problem_port_in_use(f.host_port, f.host_addr, f.guest_port));
    }
  }
  const bool tpm_on = cv::json_true(cv::json_object_member(cfg, "tpm"), "enabled");

  // The seed disc is made again at each start, so edits of cloud-init/ apply.
  if (const json* cloud_init = cv::json_member(cfg, "cloud_init");
      cloud_init && cloud_init->is_object() && path_exists(folder_ + "/cloud-init")) {
    if (auto seed = write_seed_iso(folder_ + "/cloud-init"); !seed.ok()) return fail(seed.error());
  }
  // Must come before launch() opens qemu.log and measures it, or log_start would not fit the file.
  rotate_machine_logs(folder_);
  if (auto r = prepare_runtime_dir(rp); !r.ok()) return fail("Couldn't prepare the run folder: " + r.error() + ".");
  // -1 tells launch() there is no TPM emulator to look after.
  if (!tpm_on) return launch(std::move(plan), std::move(reply), -1);
  start_swtpm(std::move(plan), std::move(reply));
}

// Owns swtpm_pidfd from here on: a failure kills the emulator and closes the descriptor, while a
// successful spawn hands it to live_, where on_exit() closes it.
void VmMachine::launch(ArgvPlan plan, MachineReply reply, int swtpm_pidfd) {
  RuntimePaths rp = runtime();
  auto fail = [&](std::string text) {
    if (swtpm_pidfd >= 0) {
      send_signal(swtpm_pidfd, SIGKILL);
      ::close(swtpm_pidfd);
    }
    log_warn("vm:" + id_, "start refused: " + text);
    publish(kChangeOther);
    reply(Reply::error(409, std::move(text)));
  };
  if (!plan.nvram_path.empty()) {
    // A relative NVRAM path may name a folder inside the machine's that isn't there yet.
    std::error_code ec;
    // ec isn't looked at: if the folder can't be made, opening the NVRAM file in it fails next and
    // gives the error text.
    std::filesystem::create_directories(std::filesystem::path(plan.nvram_path).parent_path(), ec);
    if (auto made = copy_nvram_template(plan.nvram_template, plan.nvram_path); !made.empty()) return fail(made);
  }
  std::string log_path = folder_ + "/logs/qemu.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return fail("Couldn't open " + log_path + ": " + std::strerror(errno) + ".");
  note("starting " + command_line(plan.program, plan.args));
  struct stat log_st{};
  // The log is appended to, so its size just before the spawn marks where this run begins: with
  // 4096 bytes of older output log_start is 4096. If fstat fails, it is 0 and the whole file
  // counts.
  off_t log_start = ::fstat(log_fd, &log_st) == 0 ? log_st.st_size : 0;
  // QEMU has its own copy of log_fd, so ours is closed whether or not the spawn worked.
  auto spawned = spawn_detached(plan.program, plan.args, folder_, log_fd);
  ::close(log_fd);
  if (!spawned.ok()) return fail(cv::as_sentence("QEMU stopped as it started: " + spawned.error()));

  // Filled in before it becomes live_ under mu_, so that a thread holding the lock doesn't meet a
  // half-filled one. The qmp client comes later.
  auto live = std::make_unique<Live>(strand_);
  live->pid = spawned->pid;
  live->own_child = true;
  live->pidfd.assign(spawned->pidfd);
  live->accel = plan.accel;
  live->accel_fell_back = plan.accel_fell_back;
  live->forwards = plan.forwards;
  live->program = plan.program;
  live->owners = std::move(plan.owners);
  // The reply has moved: fail() must not be used below this line.
  live->start_reply = std::move(reply);
  live->log_start = log_start;
  live->swtpm_pidfd = swtpm_pidfd;
  {
    std::lock_guard l(mu_);
    live_ = std::move(live);
    state_ = cv::MachineState::Starting;
    if (plan.accel_fell_back) problems_.push_back(problem_tcg_fallback(plan.fell_back_from_limited_kvm));
  }
  log_info("vm:" + id_, "state starting, pid " + std::to_string(spawned->pid));
  publish(kChangeState);
  // Watched before QMP is tried, so a QEMU that ends at once is noticed even if it never opened
  // its socket.
  watch_exit();

  auto self = shared_from_this();
  // The reply goes after 10 s at the latest, still `starting`.
  live_->start_timer.expires_after(std::chrono::seconds(10));
  live_->start_timer.async_wait([this, self](boost::system::error_code ec) {
    // A cancelled timer arrives with ec set and does nothing. When the timer does answer, the
    // handshake goes on, and the later answer_start() finds no reply left.
    if (!ec && live_ && live_->start_reply) answer_start(Reply::json({{"state", state()}}));
  });
  live_->qmp = QmpClient::create(strand_);
  live_->qmp->connect(rp.qmp_sock(), std::chrono::seconds(30), [this, self] { return live_ && !live_->detached; },
                      [this, self](cv::Result<cv::Unit, std::string> r) {
                        // Without QMP the exit watch decides what follows.
                        if (live_ && !r.ok()) log_warn("vm:" + id_, "no QMP: " + r.error());
                      });
  qmp_ready(nullptr);
}

// Answers the start at most once: the reply is taken out and cleared before it is called, so later
// calls return at the first line.
void VmMachine::answer_start(Reply r) {
  if (!live_ || !live_->start_reply) return;
  auto reply = std::move(live_->start_reply);
  live_->start_reply = nullptr;
  reply(std::move(r));
}

// The handshake queries go out together (right behind qmp_capabilities when
// asked before the greeting): each round trip under TCG waits for the vCPU thread.
void VmMachine::qmp_ready(MachineReply) {
  auto self = shared_from_this();
  // Counts the answers still awaited: 2 for query-status and query-kvm, 3 when there are forwards
  // to read. The one that brings left to 0 calls finish_start().
  struct Join {
    std::string status = "running";
    int left = 2;
    bool lost = false;  // QMP went away: the exit watch or re-attach decides
  };
  auto join = std::make_shared<Join>();
  auto done = [this, self, join] {
    if (--join->left == 0 && live_ && !join->lost) finish_start(join->status);
  };
  live_->qmp->set_event_handler([this, self](const std::string& e, const json& d) { on_qmp_event(e, d); });
  live_->qmp->execute("query-status", json::object(), [this, join, done](QmpReply st) {
    // Only a lost connection holds back finish_start(); after another error the status stays
    // "running" and the start completes.
    if (!st.ok() && st.error().cls == "Disconnected") join->lost = true;
    if (live_ && st.ok()) join->status = cv::json_text(st.value(), "status").value_or("running");
    done();
  });
  live_->qmp->execute("query-kvm", json::object(), [this, join, done](QmpReply kvm) {
    if (!kvm.ok() && kvm.error().cls == "Disconnected") join->lost = true;
    if (live_ && kvm.ok()) {
      std::lock_guard l(mu_);
      // Replaces the planned accelerator with the one QEMU reports. on_exit() and the
      // guest-stopped problem go by this value.
      live_->accel = cv::json_true(kvm.value(), "enabled") ? "kvm" : "tcg";
    }
    done();
  });
  if (!live_->forwards.empty()) {
    // Raised before the query goes out, so that finish_start() waits for the forwards too.
    ++join->left;
    read_forwards(done);
  }
}

// Updates live_->forwards from QEMU's own list. It calls then on failure as well: otherwise the
// count in qmp_ready() would never reach 0 and the machine would stay Starting.
void VmMachine::read_forwards(std::function<void()> then) {
  auto self = shared_from_this();
  live_->qmp->execute("human-monitor-command", {{"command-line", "info usernet"}},
                      [this, self, then](QmpReply r) {
                        const auto text = r.ok() ? cv::json_as_text(&r.value()) : std::nullopt;
                        if (live_ && text) {
                          // Worked out before taking mu_, which is held only for the swap.
                          auto bound = bind_forwards(live_->forwards, parse_usernet(*text));
                          std::lock_guard l(mu_);
                          live_->forwards = std::move(bound);
                        }
                        then();
                      });
}

void VmMachine::finish_start(const std::string& status) {
  // From here on an exit counts as a stop or a crash, no longer as a failed start, and monitor()
  // and qmp_command() accept commands.
  live_->handshake_done = true;
  // These four mean the guest's CPUs aren't running, so "prelaunch" gives Paused; a status not
  // listed here gives Running.
  bool paused = status == "paused" || status == "prelaunch" || status == "suspended" || status == "io-error";
  set_state(paused ? cv::MachineState::Paused : cv::MachineState::Running);
  publish(kChangeOther);
  // After set_state(), so that the reply carries the new state.
  answer_start(Reply::json({{"state", state()}}));
  ping();
}

}  // namespace cvd
