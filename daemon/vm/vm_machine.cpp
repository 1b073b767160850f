#include "vm/vm_machine.hpp"

#include "config/argv_setup.hpp"
#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "vm/seed_iso.hpp"
#include "engine/records/json_text.hpp"
#include "events/event_hub.hpp"
#include "format/text_transforms.hpp"
#include "host/host_state.hpp"
#include "jobs/job_table.hpp"
#include "vm/console_bridge.hpp"
#include "config/firmware_descriptors.hpp"
#include "vm/machine_process.hpp"
#include "vm/monitor_policy.hpp"
#include "vm/proc_usage.hpp"
#include "config/qemu_argv.hpp"
#include "core/detached_process.hpp"
#include "vm/qmp_client.hpp"
#include "vm/start_failure.hpp"
#include "core/text_tail.hpp"
#include "vm/usernet_forwards.hpp"
#include "vm/vm_problems.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChangeState = 0, kChangeOther = 1, kChangeUsage = 2;
// Typed text a machine holds at most: four of the longest texts one request may carry.
constexpr std::size_t kMaxQueuedChords = 4 * 4096;
constexpr int kMaxViewers = 8;
constexpr auto kLiveSummaryAge = std::chrono::seconds(1);

bool live_state(const std::string& s) { return s != "stopped" && s != "crashed"; }

std::string text_member(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return "";
}

// Whether a fixed host port can be bound now (it is released at once).
// 0 when the forward's host port can be bound on its address, else why not (errno).
int port_bind_error(const PlannedForward& f) {
  bool v6 = f.host_addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, (f.proto == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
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
  const int why = rc == 0 ? 0 : errno;
  ::close(fd);
  return why;
}

std::int64_t allocated_bytes(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  std::int64_t total = static_cast<std::int64_t>(st.st_blocks) * 512;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat s2{};
      if (::lstat(it->path().c_str(), &s2) == 0) total += static_cast<std::int64_t>(s2.st_blocks) * 512;
    }
  }
  return total;
}

// The machine's own NVRAM, made once from the firmware's template: created
// O_EXCL, so an existing file (the guest's settings) is never overwritten.
// Returns an error text, or "" on success.
std::string copy_nvram_template(const std::string& from, const std::string& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno == EEXIST ? "" : "Couldn't make " + to + ": " + std::strerror(errno) + ".";
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    ok = n > 0 && ::write(out, buf, static_cast<std::size_t>(n)) == n;
  }
  if (in >= 0) ::close(in);
  ::close(out);
  if (!ok) {
    ::unlink(to.c_str());
    return "Couldn't copy the NVRAM template " + from + ".";
  }
  return "";
}

void send_signal(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

}  // namespace

struct VmMachine::Live {
  explicit Live(asio::any_io_executor ex) : pidfd(ex), ping_timer(ex), kill_timer(ex), start_timer(ex) {}
  int pid = -1;
  bool own_child = true;
  asio::posix::stream_descriptor pidfd;
  std::shared_ptr<QmpClient> qmp;
  std::string accel;
  bool accel_fell_back = false;
  Clock::time_point spawned = Clock::now();
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> rss_mib;
  std::optional<std::uint64_t> last_ticks;
  Clock::time_point last_sample;
  int usage_ticks = 0;
  off_t log_start = 0;  // QEMU's own output in qemu.log begins here
  int swtpm_pidfd = -1;  // the machine's TPM emulator, when it has one
  std::vector<PlannedForward> forwards;
  std::string program;  // as started, and the settings its options come from
  std::vector<OptionOwner> owners;
  bool handshake_done = false;
  bool shutdown_seen = false;
  bool asked_stop = false;
  bool asked_pause = false;
  bool detached = false;
  int unanswered_pings = 0;
  int missed_pings = 0;
  std::string before_stuck;
  asio::steady_timer ping_timer, kill_timer, start_timer;
  MachineReply start_reply;
  std::vector<MachineReply> stop_replies;
  std::vector<MachineReply> ended_refusals;  // actions that came after a stop
  std::function<void()> after_exit;
  std::vector<std::weak_ptr<ConsoleViewer>> viewers;
  bool monitor_pause = false;  // a "stop" typed in the monitor is on its way
  std::deque<std::vector<std::string>> typing;  // chords to type, the first one in flight
  bool typing_busy = false;
};

// Holds one of the machine's viewer places while it lives.
struct VmMachine::ViewerPlace {
  explicit ViewerPlace(std::weak_ptr<VmMachine> m) : machine(std::move(m)) {}
  ~ViewerPlace() {
    if (auto m = machine.lock()) {
      std::lock_guard l(m->mu_);
      --m->viewer_places_;
    }
  }
  std::weak_ptr<VmMachine> machine;
};

VmMachine::VmMachine(EngineContext& ctx, std::string id, std::string folder, json config, std::string unreadable_why)
    : ctx_(ctx), id_(std::move(id)), folder_(std::move(folder)), unreadable_why_(std::move(unreadable_why)),
      strand_(asio::make_strand(ctx.io)), config_(std::make_shared<const json>(std::move(config))) {
  if (config_unreadable()) problems_.push_back(problem_config_unreadable(unreadable_why_));
  refresh_disk_bytes();
}

VmMachine::~VmMachine() = default;

RuntimePaths VmMachine::runtime() const { return runtime_paths(ctx_.paths.run_dir.string(), id_); }

std::string VmMachine::state() const {
  std::lock_guard l(mu_);
  return state_;
}

std::shared_ptr<const json> VmMachine::shared_config() const {
  std::lock_guard l(mu_);
  return config_;
}

json VmMachine::config() const { return *shared_config(); }

cv::VmSummary VmMachine::summary() const {
  std::lock_guard l(mu_);
  const json& config = *config_;
  cv::VmSummary s;
  s.id = id_;
  s.name = text_member(config, "name");
  if (s.name.empty() && config_unreadable()) s.name = id_;
  std::string tmpl = text_member(config, "template");
  if (!tmpl.empty()) s.template_id = tmpl;
  std::string hint = text_member(config, "os_hint");
  if (!hint.empty()) s.os_hint = hint;
  s.state = state_;
  s.memory_mib = config_memory_mib(config);
  s.vcpus = config_vcpus(config);
  const json& d = config.contains("display") ? config["display"] : json();
  bool vnc = d.is_object() && d.contains("vnc") && d["vnc"].is_boolean() && d["vnc"].get<bool>();
  std::string device = text_member(d, "device");
  s.console = vnc && device != "none";
  s.problems = problems_;
  s.disk_bytes = disk_bytes_;
  if (live_ && live_state(state_)) {
    s.accel = live_->accel;
    s.accel_fell_back = live_->accel_fell_back;
    s.pid = live_->pid;
    s.uptime_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - live_->spawned).count();
    s.cpu_percent = live_->cpu_percent;
    s.rss_mib = live_->rss_mib;
    std::vector<cv::RuntimeForward> f;
    for (const auto& p : live_->forwards) f.push_back({p.label, p.proto, p.host_addr, p.host_port, p.guest_port});
    s.forwards = std::move(f);
  }
  return s;
}

json VmMachine::summary_json() const {
  json j;
  cv::to_json(j, summary());
  return j;
}

std::shared_ptr<const std::string> VmMachine::summary_text(bool* ages) const {
  std::uint64_t version;
  {
    std::lock_guard l(mu_);
    if (ages) *ages = live_ != nullptr;
    if (summary_text_ && (!live_ || Clock::now() - summary_made_ < kLiveSummaryAge)) return summary_text_;
    version = summary_version_;
  }
  return make_summary_text(version);
}

// Made outside the lock (summary() takes it); kept only when nothing changed meanwhile.
std::shared_ptr<const std::string> VmMachine::make_summary_text(std::uint64_t version) const {
  auto text = std::make_shared<const std::string>(cv::compact_json(summary_json()));
  std::lock_guard l(mu_);
  if (version == summary_version_) {
    summary_text_ = text;
    summary_made_ = Clock::now();
  }
  return text;
}

void VmMachine::summary_changed() {
  {
    std::lock_guard l(mu_);
    ++summary_version_;
    summary_text_.reset();
  }
  if (summary_changes_) summary_changes_->fetch_add(1, std::memory_order_acq_rel);
}

void VmMachine::publish(int change) {
  std::uint64_t version;
  {
    std::lock_guard l(mu_);
    version = ++summary_version_;
    summary_text_.reset();
  }
  if (summary_changes_) summary_changes_->fetch_add(1, std::memory_order_acq_rel);
  ctx_.events.publish_vm_text(id_, *make_summary_text(version),
                              change == kChangeState ? VmChange::State
                              : change == kChangeUsage ? VmChange::Usage
                                                       : VmChange::Other);
}

void VmMachine::set_state(const std::string& s) {
  {
    std::lock_guard l(mu_);
    if (state_ == s) return;
    state_ = s;
  }
  log_info("vm:" + id_, "state " + s);
  publish(kChangeState);
}

// What QEMU wrote to qemu.log after the engine's start note.
std::vector<std::string> VmMachine::log_lines_since_start() const {
  std::string path = folder_ + "/logs/qemu.log";
  off_t from = live_ ? live_->log_start : 0;
  // O_NONBLOCK: a FIFO put there must not hold the strand.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > from) {
    off_t start = std::max<off_t>(from, st.st_size - 64 * 1024);
    text.resize(static_cast<std::size_t>(st.st_size - start));
    ssize_t got = ::pread(fd, text.data(), text.size(), start);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  auto lines = sanitize_lines(text);
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string::npos) lines.pop_back();
  return lines;
}

void VmMachine::note(const std::string& text) const {
  log_info("vm:" + id_, text);
  std::string path = folder_ + "/logs/qemu.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " corrivan: " + text + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void VmMachine::refresh_disk_bytes() {
  const auto cfg = shared_config();
  std::int64_t total = 0;
  if (cfg->contains("disks") && (*cfg)["disks"].is_array())
    for (const auto& d : (*cfg)["disks"]) {
      std::string f = text_member(d, "file");
      if (!f.empty()) total += allocated_bytes(f);
    }
  total += allocated_bytes(folder_ + "/nvram.fd");
  total += allocated_bytes(folder_ + "/tpm");
  {
    std::lock_guard l(mu_);
    disk_bytes_ = total;
  }
  summary_changed();
}

void VmMachine::on_strand(std::function<void()> fn) {
  auto self = shared_from_this();
  asio::post(strand_, [self, fn = std::move(fn)] { fn(); });
}

void VmMachine::change_config(ConfigChange change, std::function<void(cv::Result<json, Reply>)> done) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, change = std::move(change), done = std::move(done)] {
    // A file we couldn't read may still be repaired by hand: never write over it.
    if (config_unreadable())
      return done(cv::make_error(
          Reply::error(409, "Corrivan can't read its config.json (" + unreadable_why_ + "); repair the file first.")));
    auto next = change(config());
    if (!next.ok()) return done(std::move(next));
    auto written = write_file_atomically(folder_ + "/config.json",
                                         next.value().dump(2, ' ', false, json::error_handler_t::replace));
    if (!written.ok()) {
      log_error("vm:" + id_, "couldn't store the configuration: " + written.error());
      return done(cv::make_error(internal_error_reply()));
    }
    {
      std::lock_guard l(mu_);
      config_ = std::make_shared<const json>(next.value());
    }
    refresh_disk_bytes();
    publish(kChangeOther);
    done(std::move(next));
  });
}

void VmMachine::qmp_command(std::string command, json arguments,
                            std::function<void(std::optional<cv::Result<json, std::string>>)> done) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, command = std::move(command), arguments = std::move(arguments),
                       done = std::move(done)]() mutable {
    if (!live_ || !live_->handshake_done || !live_->qmp || !live_->qmp->connected()) return done(std::nullopt);
    live_->qmp->execute(std::move(command), std::move(arguments), [done](QmpReply r) {
      if (r.ok()) return done(cv::Result<json, std::string>(std::move(r.value())));
      done(cv::Result<json, std::string>(cv::make_error(r.error().desc)));
    });
  });
}

void VmMachine::files_changed() {
  auto self = shared_from_this();
  asio::post(strand_, [this, self] {
    refresh_disk_bytes();
    publish(kChangeOther);
  });
}

// ---- actions --------------------------------------------------------------------

void VmMachine::action(const std::string& action, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, action, reply = std::move(reply)]() mutable {
    std::string st = state();
    auto refuse = [&] { reply(Reply::error(409, "That isn't possible while it's " + st + ".")); };
    std::string busy;
    if (ctx_.jobs.any_active_for_vm(id_, &busy)) {
      reply(Reply::error(409, "Wait until \xE2\x80\x9C" + busy + "\xE2\x80\x9D is done."));
      return;
    }
    const bool ending = live_ && live_->asked_stop;
    if (action == "start") {
      if (live_state(st) || live_) return refuse();
      start_on_strand(std::move(reply));
    } else if (action == "shutdown") {
      if (st != "running") return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      live_->qmp->execute("system_powerdown", json::object(), [this, self, reply](QmpReply r) mutable {
        if (!r.ok() && (!live_ || live_->asked_stop || r.error().cls == "Disconnected"))
          return refuse_when_ended(std::move(reply));
        if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
        if (live_ && state() == "running") set_state("shutting-down");
        reply(Reply::json({{"state", state()}}));
      });
    } else if (action == "stop") {
      if (!live_state(st) && !live_) return refuse();
      stop(std::move(reply));
    } else if (action == "pause") {
      if (st != "running") return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      live_->asked_pause = true;
      simple_command("stop", "paused", std::move(reply));
    } else if (action == "resume") {
      if (st != "paused") return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      simple_command("cont", "running", std::move(reply));
    } else if (action == "reset") {
      if (st != "running" && st != "paused") return refuse();
      if (ending) return refuse_when_ended(std::move(reply));
      simple_command("system_reset", nullptr, std::move(reply));
    } else if (action == "relaunch") {
      if (st != "stuck" && st != "paused" && st != "running" && st != "starting") return refuse();
      live_->after_exit = [this, self, reply]() mutable { start_on_strand(std::move(reply)); };
      stop(nullptr);
    } else {
      reply(Reply::error(404, "There's no action " + action + "."));
    }
  });
}

void VmMachine::simple_command(const char* qmp, const char* want_state, MachineReply reply) {
  auto self = shared_from_this();
  std::string want = want_state ? want_state : "";
  live_->qmp->execute(qmp, json::object(), [this, self, want, reply](QmpReply r) mutable {
    // The monitor went because QEMU is ending: that is the machine's state, not QEMU refusing.
    if (!r.ok() && (!live_ || live_->asked_stop || r.error().cls == "Disconnected"))
      return refuse_when_ended(std::move(reply));
    if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
    if (live_ && !want.empty()) set_state(want);
    reply(Reply::json({{"state", state()}}));
  });
}

void VmMachine::refuse_when_ended(MachineReply reply) {
  if (live_) {
    live_->ended_refusals.push_back(std::move(reply));
    return;
  }
  reply(Reply::error(409, "That isn't possible while it's " + state() + "."));
}

void VmMachine::stop(MachineReply reply) {
  auto self = shared_from_this();
  Live& l = *live_;
  l.asked_stop = true;
  if (reply) l.stop_replies.push_back(std::move(reply));
  if (l.qmp && l.qmp->connected()) {
    l.qmp->execute("quit", json::object(), [](QmpReply) {});
    l.kill_timer.expires_after(std::chrono::seconds(3));
    l.kill_timer.async_wait([this, self](boost::system::error_code ec) {
      if (!ec) kill_now();
    });
  } else {
    kill_now();
  }
}

void VmMachine::kill_now() {
  if (live_ && live_->pidfd.is_open()) send_signal(live_->pidfd.native_handle(), SIGKILL);
}

// ---- start ----------------------------------------------------------------------

void VmMachine::start_on_strand(MachineReply reply) {
  if (config_unreadable()) {
    reply(Reply::error(409, "Corrivan can't read its config.json (" + unreadable_why_ + "); repair the file first."));
    return;
  }
  const auto shared = shared_config();
  const json& cfg = *shared;
  {
    std::lock_guard l(mu_);
    problems_.clear();  // a start clears all problems
  }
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
  std::string arch = text_member(cfg, "arch");
  if (!pick_install(cfg, facts))
    return fail("No working QEMU for " + (arch.empty() ? std::string("x86_64") : arch) + " is installed.");
  RuntimePaths rp = runtime();
  if (!socket_paths_fit(rp)) return fail(kRunPathTooLong);

  ArgvPlan plan = plan_argv(cfg, facts, {id_, folder_, rp.dir}, path_exists);
  if (!plan.missing.empty())
    return fail(plan.missing.front().what + " " + plan.missing.front().path + " is missing.",
                problem_missing_file(plan.missing.front().what, plan.missing.front().path));
  if (!plan.errors.empty()) return fail(plan.errors.front());
  for (const auto& f : plan.forwards) {
    if (f.host_port == 0) continue;
    const std::string port = std::to_string(f.host_port);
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
  const json& tpm = cfg.contains("tpm") ? cfg["tpm"] : json();
  bool tpm_on = tpm.is_object() && tpm.value("enabled", false) == true;

  // The seed disc is made again at each start, so edits of cloud-init/ apply.
  if (cfg.contains("cloud_init") && cfg["cloud_init"].is_object() && path_exists(folder_ + "/cloud-init")) {
    if (auto seed = write_seed_iso(folder_ + "/cloud-init"); !seed.ok()) return fail(seed.error());
  }
  rotate_machine_logs(folder_);
  if (auto r = prepare_runtime_dir(rp); !r.ok()) return fail("Couldn't prepare the run folder: " + r.error() + ".");
  if (!tpm_on) return launch(std::move(plan), std::move(reply), -1);
  start_swtpm(std::move(plan), std::move(reply));
}

namespace {
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "";
}
}  // namespace

// swtpm is the server of its socket, like QEMU, so it outlives an engine too;
// --terminate ends it when QEMU lets go.
void VmMachine::start_swtpm(ArgvPlan plan, MachineReply reply) {
  auto refuse = [&](std::string text) {
    log_warn("vm:" + id_, "start refused: " + text);
    publish(kChangeOther);
    reply(Reply::error(409, std::move(text)));
  };
  std::string swtpm = find_on_path("swtpm");
  if (swtpm.empty()) return refuse("A TPM needs swtpm, which isn't installed (Debian package swtpm).");
  ::mkdir((folder_ + "/tpm").c_str(), 0700);
  RuntimePaths rp = runtime();
  int log_fd = ::open((folder_ + "/logs/swtpm.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return refuse("Couldn't open the TPM's log file.");
  auto spawned = spawn_detached(swtpm,
                                {"socket", "--tpm2", "--tpmstate", "dir=" + folder_ + "/tpm", "--ctrl",
                                 "type=unixio,path=" + rp.swtpm_sock(), "--log", "file=" + folder_ + "/logs/swtpm.log",
                                 "--terminate"},
                                folder_, log_fd);
  ::close(log_fd);
  if (!spawned.ok()) return refuse("swtpm didn't start: " + spawned.error() + ".");
  // Wait (every 20 ms, at most 5 s) for its socket; a probe connection could end
  // it (--terminate), so the socket file is looked for instead.
  struct Wait {
    asio::steady_timer timer;
    Clock::time_point deadline;
    int pidfd;
    ArgvPlan plan;
    MachineReply reply;
  };
  auto w = std::make_shared<Wait>(Wait{asio::steady_timer(strand_), Clock::now() + std::chrono::seconds(5),
                                       spawned->pidfd, std::move(plan), std::move(reply)});
  auto self = shared_from_this();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [this, self, w, poll, sock = rp.swtpm_sock()] {
    // Clearing *poll destroys this closure: what follows uses copies only.
    auto finish = [](std::shared_ptr<std::function<void()>> p, std::shared_ptr<Wait> keep,
                     std::shared_ptr<VmMachine> me) {
      *p = nullptr;
      return std::make_pair(std::move(keep), std::move(me));
    };
    struct stat st{};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      auto [keep, me] = finish(poll, w, self);
      return me->launch(std::move(keep->plan), std::move(keep->reply), keep->pidfd);
    }
    bool exited = pidfd_exited(w->pidfd, true, nullptr);
    if (exited || Clock::now() >= w->deadline) {
      send_signal(w->pidfd, SIGKILL);
      pidfd_exited(w->pidfd, true, nullptr);
      ::close(w->pidfd);
      auto [keep, me] = finish(poll, w, self);
      log_warn("vm:" + me->id_, "swtpm didn't open its socket");
      me->publish(kChangeOther);
      return keep->reply(Reply::error(409, "QEMU stopped as it started: the TPM emulator didn't start (see logs/swtpm.log)."));
    }
    w->timer.expires_after(std::chrono::milliseconds(20));
    w->timer.async_wait([poll](boost::system::error_code) {
      if (*poll) (*poll)();
    });
  };
  (*poll)();
}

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
    std::filesystem::create_directories(std::filesystem::path(plan.nvram_path).parent_path(), ec);
    if (auto made = copy_nvram_template(plan.nvram_template, plan.nvram_path); !made.empty()) return fail(made);
  }
  std::string log_path = folder_ + "/logs/qemu.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return fail("Couldn't open " + log_path + ": " + std::strerror(errno) + ".");
  note("starting " + command_line(plan.program, plan.args));
  struct stat log_st{};
  off_t log_start = ::fstat(log_fd, &log_st) == 0 ? log_st.st_size : 0;
  auto spawned = spawn_detached(plan.program, plan.args, folder_, log_fd);
  ::close(log_fd);
  if (!spawned.ok()) return fail(cv::as_sentence("QEMU stopped as it started: " + spawned.error()));

  auto live = std::make_unique<Live>(strand_);
  live->pid = spawned->pid;
  live->own_child = true;
  live->pidfd.assign(spawned->pidfd);
  live->accel = plan.accel;
  live->accel_fell_back = plan.accel_fell_back;
  live->forwards = plan.forwards;
  live->program = plan.program;
  live->owners = std::move(plan.owners);
  live->start_reply = std::move(reply);
  live->log_start = log_start;
  live->swtpm_pidfd = swtpm_pidfd;
  {
    std::lock_guard l(mu_);
    live_ = std::move(live);
    state_ = "starting";
    if (plan.accel_fell_back) problems_.push_back(problem_tcg_fallback());
  }
  log_info("vm:" + id_, "state starting, pid " + std::to_string(spawned->pid));
  publish(kChangeState);
  watch_exit();

  auto self = shared_from_this();
  // The reply goes after 10 s at the latest, still `starting`.
  live_->start_timer.expires_after(std::chrono::seconds(10));
  live_->start_timer.async_wait([this, self](boost::system::error_code ec) {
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
    if (!st.ok() && st.error().cls == "Disconnected") join->lost = true;
    if (live_ && st.ok()) join->status = st.value().value("status", std::string("running"));
    done();
  });
  live_->qmp->execute("query-kvm", json::object(), [this, join, done](QmpReply kvm) {
    if (!kvm.ok() && kvm.error().cls == "Disconnected") join->lost = true;
    if (live_ && kvm.ok()) {
      std::lock_guard l(mu_);
      live_->accel = kvm.value().value("enabled", false) ? "kvm" : "tcg";
    }
    done();
  });
  if (!live_->forwards.empty()) {
    ++join->left;
    read_forwards(done);
  }
}

void VmMachine::read_forwards(std::function<void()> then) {
  auto self = shared_from_this();
  live_->qmp->execute("human-monitor-command", {{"command-line", "info usernet"}},
                      [this, self, then](QmpReply r) {
                        if (live_ && r.ok() && r.value().is_string()) {
                          auto bound = bind_forwards(live_->forwards, parse_usernet(r.value().get<std::string>()));
                          std::lock_guard l(mu_);
                          live_->forwards = std::move(bound);
                        }
                        then();
                      });
}

void VmMachine::finish_start(const std::string& status) {
  live_->handshake_done = true;
  bool paused = status == "paused" || status == "prelaunch" || status == "suspended" || status == "io-error";
  set_state(paused ? "paused" : "running");
  publish(kChangeOther);
  answer_start(Reply::json({{"state", state()}}));
  ping();
}

void VmMachine::watch_exit() {
  auto self = shared_from_this();
  live_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, [this, self](boost::system::error_code ec) {
    if (ec || !live_ || live_->detached) return;
    on_exit();
  });
}

void VmMachine::on_exit() {
  ExitInfo info;
  if (!pidfd_exited(live_->pidfd.native_handle(), live_->own_child, &info)) {
    watch_exit();
    return;
  }
  std::unique_ptr<Live> gone;
  std::string before = state();
  const std::vector<std::string> said = log_lines_since_start();
  std::string line = said.empty() ? std::string() : said.back();
  if (line.empty()) line = info.known ? "it ended with " + info.how : "it ended";
  // A start QEMU refused names the setting QEMU stopped at.
  const StartFailure refused = explain_start_failure(said, live_->program, live_->owners, line);
  bool clean = live_->asked_stop || (live_->shutdown_seen && (!info.known || info.clean));
  std::string next;
  {
    std::lock_guard l(mu_);
    gone = std::move(live_);
    typing_queued_ -= gone->typing.size();
    if (!gone->handshake_done) {
      next = "stopped";
      if (!gone->asked_stop) problems_.push_back(refused.problem);
    } else if (clean) {
      next = "stopped";
    } else {
      next = "crashed";
      problems_.push_back(problem_qemu_exited(line));
    }
    state_ = next;
  }
  note("QEMU ended (" + (info.known ? info.how : std::string("not started by this engine")) + "), now " + next);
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
  remove_runtime_dir(runtime());
  publish(kChangeState);
  if (gone->start_reply) {
    auto r = std::move(gone->start_reply);
    if (gone->asked_stop) r(Reply::json({{"state", next}}));
    else r(Reply::error(409, refused.text));
  }
  for (auto& r : gone->stop_replies) r(Reply::json({{"state", next}}));
  for (auto& r : gone->ended_refusals) r(Reply::error(409, "That isn't possible while it's " + next + "."));
  refresh_disk_bytes();
  if (gone->after_exit) gone->after_exit();
  (void)before;
}

void VmMachine::on_qmp_event(const std::string& event, const json& data) {
  if (!live_) return;
  auto self = shared_from_this();
  if (event == "SHUTDOWN") {
    live_->shutdown_seen = true;
  } else if (event == "POWERDOWN") {
    set_state("shutting-down");
  } else if (event == "RESUME") {
    {
      std::lock_guard l(mu_);
      std::erase_if(problems_, [](const cv::Problem& p) { return p.code == "guest-stopped"; });
    }
    set_state("running");
  } else if (event == "STOP") {
    // A pause typed in the monitor is the user's own, like the pause action.
    if (live_->asked_pause || live_->asked_stop || live_->monitor_pause) {
      live_->asked_pause = false;
      live_->monitor_pause = false;
      if (!live_->asked_stop) set_state("paused");
      return;
    }
    set_state("paused");
    live_->qmp->execute("query-status", json::object(), [this, self](QmpReply r) {
      if (!live_) return;
      std::string reason = r.ok() ? r.value().value("status", std::string("paused")) : "paused";
      if (reason == "shutdown" || reason == "running") return;
      const auto cfg = shared_config();
      std::string policy = text_member(cfg->contains("behaviour") ? (*cfg)["behaviour"] : json(), "on_stuck_pause");
      if (policy == "relaunch") {
        live_->after_exit = [this, self] { start_on_strand([](Reply) {}); };
        stop(nullptr);
      } else if (policy != "ignore") {
        std::lock_guard l(mu_);
        problems_.push_back(problem_guest_stopped(reason));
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
    if (live_->unanswered_pings > 0 && ++live_->missed_pings >= 3 && state() != "stuck") {
      live_->before_stuck = state();
      {
        std::lock_guard l(mu_);
        problems_.push_back(problem_qmp_unreachable());
      }
      set_state("stuck");
    }
    ++live_->unanswered_pings;
    live_->qmp->execute("query-status", json::object(), [this, self](QmpReply r) {
      if (!live_ || !r.ok()) return;
      live_->unanswered_pings = 0;
      live_->missed_pings = 0;
      if (state() == "stuck") {
        {
          std::lock_guard l(mu_);
          std::erase_if(problems_, [](const cv::Problem& p) { return p.code == "qmp-unreachable"; });
        }
        set_state(live_->before_stuck.empty() ? "running" : live_->before_stuck);
      }
    });
    ping();
  });
}

// ---- monitor, keys, problems ----------------------------------------------------

void VmMachine::monitor(std::string command, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, command = std::move(command), reply = std::move(reply)] {
    std::string st = state();
    if (!live_ || !live_->handshake_done || !live_state(st) || st == "starting")
      return reply(Reply::error(409, "Start the virtual machine first."));
    // QEMU sends the STOP event before its answer, so the flag covers exactly this command.
    if (monitor_command_word(command) == "stop") live_->monitor_pause = true;
    const Live* asked_of = live_.get();
    live_->qmp->execute("human-monitor-command", {{"command-line", command}}, [this, self, asked_of, reply](QmpReply r) {
      if (live_.get() == asked_of) live_->monitor_pause = false;
      if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
      std::string out = r.value().is_string() ? r.value().get<std::string>() : std::string();
      if (out.size() > 1024 * 1024) out.resize(1024 * 1024);
      std::string clean;
      for (const auto& line : sanitize_lines(out)) clean += line + "\n";
      if (!out.empty() && out.back() != '\n' && !clean.empty()) clean.pop_back();
      reply(Reply::json({{"output", clean}}));
    });
  });
}

namespace {
json key_list(const std::vector<std::string>& keys) {
  json arr = json::array();
  for (const auto& k : keys) arr.push_back({{"type", "qcode"}, {"data", k}});
  return arr;
}
}  // namespace

void VmMachine::send_keys(std::vector<std::string> qcodes, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, qcodes = std::move(qcodes), reply = std::move(reply)] {
    std::string st = state();
    if (!live_ || !live_->handshake_done || !live_state(st) || st == "starting")
      return reply(Reply::error(409, "Start the virtual machine first."));
    live_->qmp->execute("send-key", {{"keys", key_list(qcodes)}, {"hold-time", 100}}, [reply](QmpReply r) {
      if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
      reply(Reply::json({{"skipped", ""}}));
    });
  });
}

bool VmMachine::type_text(std::vector<std::vector<std::string>> chords) {
  {
    std::lock_guard l(mu_);
    if (typing_queued_ + chords.size() > kMaxQueuedChords) return false;
    typing_queued_ += chords.size();
  }
  auto self = shared_from_this();
  asio::post(strand_, [this, self, chords = std::move(chords)]() mutable {
    if (!live_ || !live_->qmp) {
      std::lock_guard l(mu_);
      typing_queued_ -= chords.size();
      return;
    }
    for (auto& c : chords) live_->typing.push_back(std::move(c));
    type_next();
  });
  return true;
}

// One chord in flight at a time: pings, power actions and monitor commands queue behind
// one send-key, not behind a whole paste.
void VmMachine::type_next() {
  if (!live_ || live_->typing_busy || live_->typing.empty()) return;
  live_->typing_busy = true;
  auto self = shared_from_this();
  const Live* typed_into = live_.get();
  live_->qmp->execute("send-key", {{"keys", key_list(live_->typing.front())}, {"hold-time", 20}},
                      [this, self, typed_into](QmpReply) {
                        if (live_.get() != typed_into) return;  // that QEMU is gone, and its queue with it
                        live_->typing.pop_front();
                        live_->typing_busy = false;
                        {
                          std::lock_guard l(mu_);
                          --typing_queued_;
                        }
                        type_next();
                      });
}

void VmMachine::dismiss_problem(const std::string& code) {
  {
    std::lock_guard l(mu_);
    std::erase_if(problems_, [&](const cv::Problem& p) { return p.code == code; });
  }
  publish(kChangeOther);
}

void VmMachine::remove(bool keep_files, std::function<void()> removed, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, keep_files, removed = std::move(removed), reply = std::move(reply)] {
    std::string busy;
    if (ctx_.jobs.any_active_for_vm(id_, &busy))
      return reply(Reply::error(409, "Wait until \xE2\x80\x9C" + busy + "\xE2\x80\x9D is done."));
    if (live_ || live_state(state())) return reply(Reply::error(409, "Stop the virtual machine first."));
    std::error_code ec;
    std::string kept_in;
    if (keep_files) {
      // A machine of the same id deleted in the same second already took the plain name.
      const std::string stem = folder_ + ".removed-" + std::to_string(std::time(nullptr));
      kept_in = stem;
      for (int n = 2; std::filesystem::symlink_status(kept_in).type() != std::filesystem::file_type::not_found; ++n)
        kept_in = stem + "-" + std::to_string(n);
      std::filesystem::rename(folder_, kept_in, ec);
    } else {
      // remove_all unlinks symlinks rather than following them, so files
      // outside the folder (disks, discs, firmware) are never touched.
      std::filesystem::remove_all(folder_, ec);
    }
    if (ec) {
      log_error("vm:" + id_, "removing the folder failed: " + ec.message());
      return reply(Reply::error(500, "Corrivan's engine hit an internal error; engine.log has the details."));
    }
    log_info("vm:" + id_, keep_files ? "removed, folder kept" : "removed with its files");
    removed();
    json done = {{"deleted", id_}};
    if (keep_files) done["kept_in"] = kept_in;  // the user is told where the files went
    reply(Reply::json(done));
  });
}

// ---- console ----------------------------------------------------------------------

cv::Result<std::shared_ptr<void>, Reply> VmMachine::reserve_viewer() {
  std::lock_guard l(mu_);
  if (!live_state(state_) || !live_) return cv::make_error(Reply::error(409, "The virtual machine isn't running."));
  if (state_ == "starting") return cv::make_error(Reply::error(409, "It's still starting."));
  const json& config = *config_;
  const json& d = config.contains("display") ? config["display"] : json();
  bool vnc = d.is_object() && d.value("vnc", false) == true;
  if (!vnc || text_member(d, "device") == "none")
    return cv::make_error(Reply::error(409, "This virtual machine has no console; turn on Console in its hardware."));
  // Counted and taken under one lock, before the handshake: viewers opening together
  // cannot all pass the check first.
  if (viewer_places_ >= kMaxViewers)
    return cv::make_error(Reply::error(409, "It already has 8 viewers; close one first."));
  ++viewer_places_;
  return std::shared_ptr<void>(std::make_shared<ViewerPlace>(weak_from_this()));
}

void VmMachine::add_viewer(const std::shared_ptr<ConsoleViewer>& v) {
  std::lock_guard l(mu_);
  if (!live_) {
    v->end(1000, "The virtual machine stopped.");
    return;
  }
  std::erase_if(live_->viewers, [](const std::weak_ptr<ConsoleViewer>& w) { return w.expired(); });
  live_->viewers.push_back(v);
}

// ---- usage ------------------------------------------------------------------------

void VmMachine::sample_usage() {
  auto self = shared_from_this();
  asio::post(strand_, [this, self] {
    if (!live_ || !live_->handshake_done || live_->detached) return;
    auto times = read_proc_times(live_->pid);
    auto rss = read_rss_mib(live_->pid);
    Clock::time_point now = Clock::now();
    {
      std::lock_guard l(mu_);
      if (times) {
        if (live_->last_ticks)
          live_->cpu_percent = cpu_percent(*live_->last_ticks, times->cpu_ticks, now - live_->last_sample);
        live_->last_ticks = times->cpu_ticks;
        live_->last_sample = now;
      }
      if (rss) live_->rss_mib = *rss;
    }
    if (++live_->usage_ticks % 10 == 0) refresh_disk_bytes();
    publish(kChangeUsage);
  });
}

// ---- re-attach and detach ---------------------------------------------------------

void VmMachine::ended_while_away() {
  remove_runtime_dir(runtime());
  {
    std::lock_guard l(mu_);
    state_ = "crashed";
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
    const std::string uuid = config_unreadable() ? std::string() : text_member(cfg, "uuid");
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
      state_ = "starting";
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
