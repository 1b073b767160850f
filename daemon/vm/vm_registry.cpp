#include "vm/vm_registry.hpp"

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "engine/records/bounded_json.hpp"
#include "vm/machine_process.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_machine.hpp"
#include "engine/records/json_members.hpp"

#include <glib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace fs = std::filesystem;
using nlohmann::json;

bool valid_vm_id(const std::string& id) {
  static const std::regex re("^[a-z0-9_][a-z0-9_-]{0,63}$");
  return std::regex_match(id, re);
}

std::string machine_name_key(const std::string& name) {
  gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
  std::string out = lowered ? lowered : name;
  g_free(lowered);
  return out;
}

namespace {

bool uuid_ok(const json& config) {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const auto uuid = cv::json_text(config, "uuid");
  return uuid && std::regex_match(*uuid, re);
}

// A machine file larger than this is no configuration anyone wrote; reading it whole
// would cost the start-up seconds and gigabytes.
constexpr off_t kMaxConfigBytes = 1024 * 1024;

// config.json's text, or why it can't be had. O_NONBLOCK: a FIFO must not hold the start-up.
cv::Result<std::string, std::string> read_config_text(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return cv::make_error(std::string(std::strerror(errno)));
  struct stat st{};
  std::string text;
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (st.st_size > kMaxConfigBytes) {
    error = "larger than 1 MiB";
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // It may have grown since fstat.
    char extra;
    if (::read(fd, &extra, 1) > 0) error = "larger than 1 MiB";
  }
  ::close(fd);
  if (!error.empty()) return cv::make_error(std::move(error));
  return text;
}

// The text with a uuid added as the object's first member, the rest byte for byte as it
// was: writing the whole value again would re-indent it (quadratically, for deep files)
// and reformat what the user wrote.
std::string with_uuid(const std::string& text, const json& config, const std::string& uuid) {
  // The parsed value is an object, so its text starts with "{" after an optional BOM and blanks.
  const std::size_t open = text.find('{');
  const std::string member = "\"uuid\":\"" + uuid + "\"" + (config.empty() ? "" : ",");
  return text.substr(0, open + 1) + member + text.substr(open + 1);
}

}  // namespace

struct VmRegistry::Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

VmRegistry::VmRegistry(EngineContext& ctx)
    : ctx_(ctx), summary_changes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
VmRegistry::~VmRegistry() = default;

void VmRegistry::load() {
  fs::path vms = ctx_.paths.machines_dir();
  std::error_code ec;
  fs::create_directories(vms, ec);
  fs::permissions(vms, fs::perms::owner_all, ec);
  std::map<std::string, std::shared_ptr<VmMachine>> found;
  for (auto it = fs::directory_iterator(vms, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string id = it->path().filename().string();
    // The error_code forms: an entry that can't be looked at is skipped, never thrown.
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (!valid_vm_id(id)) {
      log_info("vm", "skipping folder " + id + ": not a machine id");
      continue;
    }
    const fs::path file = it->path() / "config.json";
    auto text = read_config_text(file);
    std::string problem;
    json config;
    if (!text.ok()) {
      problem = "config.json can't be read: " + text.error();
    } else if (auto parsed = cv::parse_bounded_json(text.value()); !parsed.ok()) {
      problem = "config.json isn't valid JSON: " + parsed.error();
    } else if (!parsed.value().is_object()) {
      problem = "config.json isn't a JSON object";
    } else {
      config = std::move(parsed).value();
    }
    if (!problem.empty()) {
      // Its QEMU may still run from before the file broke: then it stays listed, so that it
      // can be stopped and its runtime folder is kept.
      const RuntimePaths rp = runtime_paths(ctx_.paths, id);
      struct stat st{};
      if (::stat(rp.dir.c_str(), &st) == 0 && find_machine_qemu(rp.dir, "")) {
        log_warn("vm", "listing " + id + " only while its QEMU runs: " + problem);
        auto m = std::make_shared<VmMachine>(ctx_, id, it->path().string(), json::object(), problem);
        m->count_summary_changes(summary_changes_);
        found.emplace(id, std::move(m));
      } else {
        log_warn("vm", "skipping " + id + ": " + problem);
      }
      continue;
    }
    // The uuid is the engine's: re-attach finds QEMU by it, so a machine
    // placed here by hand gets one.
    if (!uuid_ok(config)) {
      const std::string uuid = random_uuid();
      // A bad uuid member of its own is replaced: then the value is written again, compactly.
      std::string stored = config.contains("uuid") ? std::string() : with_uuid(text.value(), config, uuid);
      config["uuid"] = uuid;
      if (stored.empty()) stored = config.dump(-1, ' ', false, json::error_handler_t::replace);
      if (auto w = write_file_atomically(file, stored); !w.ok())
        log_warn("vm", "couldn't store a uuid for " + id + ": " + w.error());
    }
    auto m = std::make_shared<VmMachine>(ctx_, id, it->path().string(), std::move(config));
    m->count_summary_changes(summary_changes_);
    found.emplace(id, std::move(m));
  }
  std::lock_guard l(mu_);
  machines_ = std::move(found);
  summary_changes_->fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<VmMachine> VmRegistry::find(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = machines_.find(id);
  return it == machines_.end() ? nullptr : it->second;
}

void VmRegistry::forget(const std::string& id) {
  std::lock_guard l(mu_);
  machines_.erase(id);
  summary_changes_->fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<VmMachine> VmRegistry::add(const std::string& id, const std::string& folder, json config) {
  auto m = std::make_shared<VmMachine>(ctx_, id, folder, std::move(config));
  m->count_summary_changes(summary_changes_);
  {
    std::lock_guard l(mu_);
    machines_[id] = m;
    reserved_.erase(id);
    summary_changes_->fetch_add(1, std::memory_order_acq_rel);
  }
  m->files_changed();  // the first vm event
  return m;
}

bool VmRegistry::taken(const std::string& id, const std::string& name) const {
  const std::string key = name.empty() ? "" : machine_name_key(name);
  std::vector<std::shared_ptr<VmMachine>> machines;
  {
    std::lock_guard l(mu_);
    if (machines_.count(id) || reserved_.count(id)) return true;
    if (!key.empty())
      for (const auto& [held, held_key] : reserved_)
        if (held_key == key) return true;
    for (const auto& [mid, m] : machines_) machines.push_back(m);
  }
  if (key.empty()) return false;
  return std::any_of(machines.begin(), machines.end(), [&](const auto& m) { return m->has_name_key(key); });
}

bool VmRegistry::reserve(const std::string& id, const std::string& name) {
  // A second request for the same name waits here, then sees the first.
  std::lock_guard r(reserve_mu_);
  if (taken(id, name)) return false;
  std::lock_guard l(mu_);
  reserved_[id] = name.empty() ? "" : machine_name_key(name);
  return true;
}

void VmRegistry::release(const std::string& id) {
  std::lock_guard l(mu_);
  reserved_.erase(id);
}

void VmRegistry::on_removed(std::function<void(const std::string&, bool)> hook) {
  removed_hooks_.push_back(std::move(hook));
}

void VmRegistry::notify_removed(const std::string& id, bool files_deleted) {
  for (const auto& hook : removed_hooks_) hook(id, files_deleted);
}

std::vector<std::shared_ptr<VmMachine>> VmRegistry::all() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<VmMachine>> out;
  out.reserve(machines_.size());
  for (const auto& [id, m] : machines_) out.push_back(m);
  return out;
}

std::vector<json> VmRegistry::summaries() const {
  std::vector<json> out;
  for (const auto& m : all()) out.push_back(m->summary_json());
  return out;
}

// Each machine's text is kept from its last change: while none changed, and no machine
// came or went, the list made last time is still right. Every such change is counted, so
// while the count stands and no part can age the list is given without asking each
// machine; else each is asked, and the list made again only when a text differs.
std::shared_ptr<const std::string> VmRegistry::summaries_text() const {
  // Read before the texts: a change after this is seen at the next call.
  const std::uint64_t changes = summary_changes_->load(std::memory_order_acquire);
  {
    std::lock_guard l(list_mu_);
    if (list_text_ && !list_ages_ && list_changes_ == changes) return list_text_;
  }
  const auto machines = all();
  std::vector<std::shared_ptr<const std::string>> parts;
  parts.reserve(machines.size());
  bool ages = false;
  for (const auto& m : machines) {
    bool live = false;
    parts.push_back(m->summary_text(&live));
    ages = ages || live;
  }
  std::lock_guard l(list_mu_);
  list_changes_ = changes;
  list_ages_ = ages;
  if (list_text_ && parts == list_parts_) return list_text_;
  std::size_t size = 2;
  for (const auto& p : parts) size += p->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& p : parts) {
    if (out.size() > 1) out += ',';
    out += *p;
  }
  out += ']';
  list_parts_ = std::move(parts);
  list_text_ = std::make_shared<const std::string>(std::move(out));
  return list_text_;
}

void VmRegistry::start_up() {
  std::set<std::string> known;
  for (const auto& m : all()) {
    known.insert(runtime_hash(m->id()));
    m->reattach();
  }
  // Runtime folders of machines that are no longer in the library, unless a QEMU still
  // uses one (its sockets are there, and nowhere else).
  std::error_code ec;
  fs::path vms = ctx_.paths.runtime_root();
  for (auto it = fs::directory_iterator(vms, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string h = it->path().filename().string();
    if (known.count(h)) continue;
    if (auto pid = find_machine_qemu(it->path().string(), "")) {
      log_warn("vm", "keeping runtime folder " + h + ": QEMU " + std::to_string(*pid) + " still uses it");
      continue;
    }
    remove_runtime_dir({it->path().string()});
  }
  // Autostart, one after another: each start begins when the previous one answered.
  auto queue = std::make_shared<std::vector<std::shared_ptr<VmMachine>>>();
  for (const auto& m : all()) {
    const auto c = m->shared_config();
    // Exactly true: a member of another kind ("yes") reads as absent, as everywhere.
    if (cv::json_true(cv::json_object_member(*c, "behaviour"), "autostart")) queue->push_back(m);
  }
  auto next = std::make_shared<std::function<void(std::size_t)>>();
  *next = [queue, next](std::size_t i) {
    if (i >= queue->size()) {
      *next = nullptr;
      return;
    }
    (*queue)[i]->action("start", [next, i](Reply) {
      if (*next) (*next)(i + 1);
    });
  };
  (*next)(0);
}

void VmRegistry::start_usage_timer() {
  timer_ = std::make_shared<Timer>(ctx_.io);
  std::weak_ptr<Timer> weak = timer_;
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, weak, tick] {
    auto t = weak.lock();
    if (!t || t->stopped) return;
    t->timer.expires_after(std::chrono::seconds(1));
    t->timer.async_wait([this, weak, tick](boost::system::error_code ec) {
      auto t = weak.lock();
      if (ec || !t || t->stopped) return;
      for (const auto& m : all()) m->sample_usage();
      (*tick)();
    });
  };
  (*tick)();
}

void VmRegistry::detach_all() {
  if (timer_) {
    timer_->stopped = true;
    timer_->timer.cancel();
  }
  // All at once: each machine lets go on its own strand.
  std::vector<std::future<void>> letting_go;
  for (const auto& m : all()) letting_go.push_back(m->detach());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& f : letting_go) f.wait_until(deadline);
}

}  // namespace cvd
