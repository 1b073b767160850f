/*
 * Keeps one machine's configuration, state and summary, and carries out configuration changes and
 * deletion. Work that must not overlap is posted to strand_, while mu_ guards the fields that
 * summary() reads, so other threads can ask for it. A change first updates its fields under mu_,
 * then calls publish(), which drops the cached summary text, counts the change and sends the new
 * text to the event hub. mu_ isn't recursive, so it has to be released before calling anything
 * that locks it again.
 */
#include "vm/vm_machine.hpp"

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/log.hpp"
#include "core/text_tail.hpp"
#include "core/utc_time.hpp"
#include "engine/records/json_text.hpp"
#include "events/event_hub.hpp"
#include "jobs/job_folder.hpp"
#include "jobs/job_table.hpp"
#include "vm/vm_machine_live.hpp"
#include "vm/vm_problems.hpp"
#include "vm/vm_registry.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = MachineClock;

namespace {

constexpr auto kLiveSummaryAge = std::chrono::seconds(1);

// Entry by entry, each without following links, so files outside the folder (disks,
// discs, firmware it names) are never touched.
void remove_moved_folder(const std::filesystem::path& folder, const std::string& id) {
  std::error_code ec;
  bool first = true;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // A separate error code lets the loop go on when one entry can't be removed; `ec` is what ends
    // it. The remove_all after the loop tries the leftovers again and takes the folder itself.
    std::error_code removing;
    std::filesystem::remove_all(it->path(), removing);
    if (first) job_step("delete:removing", nullptr, id);
    first = false;
  }
  std::filesystem::remove_all(folder, ec);
  if (ec) log_warn("vm:" + id, "some of its files stayed in " + folder.string() + ": " + ec.message());
}

std::string config_name_key(const json& config) {
  const auto name = cv::json_text(config, "name");
  return name ? machine_name_key(*name) : std::string();
}

}  // namespace


Reply no_such_vm(const std::string& id) { return Reply::error(404, "There's no virtual machine " + id + "."); }

// name_key_ is made from *config_, so config_ must stay declared before it: members are
// initialised in the order of their declaration, not of this list.
VmMachine::VmMachine(EngineContext& ctx, std::string id, std::string folder, json config, std::string unreadable_why)
    : ctx_(ctx), id_(std::move(id)), folder_(std::move(folder)), unreadable_why_(std::move(unreadable_why)),
      strand_(asio::make_strand(ctx.io)), config_(std::make_shared<const json>(std::move(config))),
      name_key_(config_name_key(*config_)) {
  if (config_unreadable()) problems_.push_back(problem_config_unreadable(unreadable_why_));
  refresh_disk_bytes();
}

VmMachine::~VmMachine() = default;

RuntimePaths VmMachine::runtime() const { return runtime_paths(ctx_.paths, id_); }

cv::MachineState VmMachine::state() const {
  std::lock_guard l(mu_);
  return state_;
}

// Only the pointer is copied under the lock. A caller can go on reading its JSON after
// change_config has put a new object in place, because the old one lives as long as someone holds
// it.
std::shared_ptr<const json> VmMachine::shared_config() const {
  std::lock_guard l(mu_);
  return config_;
}

json VmMachine::config() const { return *shared_config(); }

bool VmMachine::has_name_key(const std::string& key) const {
  std::lock_guard l(mu_);
  // Machines without a name have an empty key; the first test keeps them from matching an empty
  // `key`.
  return !name_key_.empty() && name_key_ == key;
}

cv::VmSummary VmMachine::summary() const {
  std::lock_guard l(mu_);
  const json& config = *config_;
  cv::VmSummary s;
  s.id = id_;
  s.name = cv::json_text_or_empty(config, "name");
  // Without a readable configuration there may be no name, so the id stands in for it.
  if (s.name.empty() && config_unreadable()) s.name = id_;
  s.template_id = cv::json_filled_text(config, "template");
  s.os_hint = cv::json_filled_text(config, "os_hint");
  s.state = state_;
  s.memory_mib = config_memory_mib(config);
  s.vcpus = config_vcpus(config);
  const json& d = cv::json_object_member(config, "display");
  s.console = cv::json_true(d, "vnc") && cv::json_text_or_empty(d, "device") != "none";
  s.problems = problems_;
  s.disk_bytes = disk_bytes_;
  // Process figures are filled in only while both hold: a process record exists and the state
  // counts as live. Otherwise those fields keep their defaults.
  if (live_ && state_.is_live()) {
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
    // A stopped machine's text holds until the next change, a live one's for under a second. The
    // version is read under the same lock as this check, so make_summary_text can tell whether a
    // change came in between.
    if (summary_text_ && (!live_ || Clock::now() - summary_made_ < kLiveSummaryAge)) return summary_text_;
    version = summary_version_;
  }
  return make_summary_text(version);
}

// Made outside the lock (summary() takes it); kept only when nothing changed meanwhile.
std::shared_ptr<const std::string> VmMachine::make_summary_text(std::uint64_t version) const {
  auto text = std::make_shared<const std::string>(cv::compact_json(summary_json()));
  std::lock_guard l(mu_);
  // If the version went from 7 to 8 while the text was being made, it may show the older values.
  // The caller still gets it, but it isn't cached, so the next request makes a fresh one.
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

// Like summary_changed, but also sends an event. The version is raised before the text is made, so
// the text sent includes the change and is normally cached for later readers too. Callers must not
// hold mu_.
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

void VmMachine::set_state(cv::MachineState s) {
  {
    std::lock_guard l(mu_);
    // Setting the state it already has sends no event and leaves the cached text alone.
    if (state_ == s) return;
    state_ = s;
  }
  log_info("vm:" + id_, "state " + std::string(s.wire()));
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
  // A log no longer than the start offset, as after a truncation, gives no lines.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > from) {
    // With a start offset of 1000, a 5000-byte log is read from 1000 and a 100000-byte one from
    // 34464, the last 64 KiB. In the second case the first line may be cut.
    off_t start = std::max<off_t>(from, st.st_size - 64 * 1024);
    text.resize(static_cast<std::size_t>(st.st_size - start));
    ssize_t got = ::pread(fd, text.data(), text.size(), start);
    // A short read trims the buffer to what arrived and a failed one empties it, so no padding
    // zeros reach the line splitter.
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
  std::string line = iso8601_utc_now() + " corrivan: " + text + "\n";
  // The whole line goes out in one write on an O_APPEND descriptor, so it lands at the file's
  // current end even when QEMU writes there too. A failure is ignored: the engine's log already
  // has the text.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void VmMachine::on_strand(std::function<void()> fn) {
  auto self = shared_from_this();
  // `self` keeps the machine alive until `fn` has run, even if its other owners let go meanwhile.
  asio::post(strand_, [self, fn = std::move(fn)] { fn(); });
}

void VmMachine::change_config(ConfigChange change, std::function<void(cv::Result<json, Reply>)> done) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, change = std::move(change), done = std::move(done)] {
    // A file we couldn't read may still be repaired by hand: never write over it.
    if (config_unreadable())
      return done(cv::make_error(
          Reply::error(409, "Corrivan can't read its config.json (" + unreadable_why_ + "); repair the file first.")));
    // `change` works on a copy, so a refusal leaves both the file and config_ as they were.
    auto next = change(config());
    if (!next.ok()) return done(std::move(next));
    // The file is written before config_ is swapped: if the write fails, memory still agrees with
    // what is on disk. The replace handler substitutes invalid UTF-8, where the default one would
    // throw.
    auto written = write_file_atomically(folder_ + "/config.json",
                                         next.value().dump(2, ' ', false, json::error_handler_t::replace));
    if (!written.ok()) {
      log_error("vm:" + id_, "couldn't store the configuration: " + written.error());
      return done(cv::make_error(internal_error_reply()));
    }
    {
      // The key is worked out before locking and swapped together with the configuration, so
      // has_name_key never sees a new name with an old key.
      std::string key = config_name_key(next.value());
      std::lock_guard l(mu_);
      config_ = std::make_shared<const json>(next.value());
      name_key_ = std::move(key);
    }
    refresh_disk_bytes();
    publish(kChangeOther);
    done(std::move(next));
  });
}

void VmMachine::files_changed() {
  auto self = shared_from_this();
  asio::post(strand_, [this, self] {
    refresh_disk_bytes();
    publish(kChangeOther);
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
    // Either sign is enough to refuse: live_ is tested as well as the state, so a process record
    // blocks deletion whatever the state says.
    if (live_ || state().is_live()) return reply(Reply::error(409, "Stop the virtual machine first."));
    // Out of the library first, in one step: a kill from here on leaves either the
    // machine whole or a remnant the next start removes, never a machine missing files.
    std::filesystem::path moved;
    if (keep_files) {
      // A machine of the same id deleted in the same second already took the plain name.
      const std::string stem = folder_ + ".removed-" + std::to_string(std::time(nullptr));
      moved = stem;
      // Tries "-2", then "-3" and so on until a name is free. symlink_status doesn't follow links,
      // so even a dangling link counts as taken.
      for (int n = 2; std::filesystem::symlink_status(moved).type() != std::filesystem::file_type::not_found; ++n)
        moved = stem + "-" + std::to_string(n);
    } else {
      moved = deleting_folder(ctx_.paths.machines_dir(), id_);
    }
    std::error_code ec;
    std::filesystem::rename(folder_, moved, ec);
    // When the rename fails, `removed` hasn't run, so its owner still has the machine and the
    // request can be repeated.
    if (ec) {
      log_error("vm:" + id_, "removing the folder failed: " + ec.message());
      return reply(Reply::error(500, "Corrivan's engine hit an internal error; engine.log has the details."));
    }
    job_step("delete:moved-out", nullptr, id_);
    log_info("vm:" + id_, keep_files ? "removed, folder kept" : "removed with its files");
    // Runs only after the rename and before any reply, so whoever gets the success reply finds
    // this step done.
    removed();
    json done = {{"deleted", id_}};
    if (keep_files) {
      done["kept_in"] = moved.string();  // the user is told where the files went
      return reply(Reply::json(done));
    }
    // Many files take a while: off the strand's io thread.
    asio::post(ctx_.blocking, [id = id_, moved, done = std::move(done), reply = std::move(reply)] {
      // The task holds copies of the id and path and doesn't use the machine, which may be gone by
      // now. The reply waits for the removal, but files left behind are only logged and don't
      // change it.
      remove_moved_folder(moved, id);
      reply(Reply::json(done));
    });
  });
}

}  // namespace cvd
