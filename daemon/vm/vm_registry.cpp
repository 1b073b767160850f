#include "vm/vm_registry.hpp"

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_machine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sys/random.h>

namespace cvd {

namespace fs = std::filesystem;
using nlohmann::json;

bool valid_vm_id(const std::string& id) {
  static const std::regex re("^[a-z0-9_][a-z0-9_-]{0,63}$");
  return std::regex_match(id, re);
}

namespace {

bool uuid_ok(const json& config) {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return config.contains("uuid") && config["uuid"].is_string() && std::regex_match(config["uuid"].get<std::string>(), re);
}

}  // namespace

struct VmRegistry::Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

VmRegistry::VmRegistry(EngineContext& ctx) : ctx_(ctx) {}
VmRegistry::~VmRegistry() = default;

void VmRegistry::load() {
  fs::path vms = ctx_.paths.data_dir / "vms";
  std::error_code ec;
  fs::create_directories(vms, ec);
  fs::permissions(vms, fs::perms::owner_all, ec);
  std::map<std::string, std::shared_ptr<VmMachine>> found;
  for (auto it = fs::directory_iterator(vms, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (!it->is_directory() || it->is_symlink()) continue;
    if (!valid_vm_id(id)) {
      log_info("vm", "skipping folder " + id + ": not a machine id");
      continue;
    }
    std::ifstream in(it->path() / "config.json", std::ios::binary);
    json config = json::parse(in, nullptr, false);
    if (!config.is_object()) {
      log_warn("vm", "skipping " + id + ": config.json isn't a JSON object");
      continue;
    }
    // The uuid is the engine's: re-attach finds QEMU by it, so a machine
    // placed here by hand gets one.
    if (!uuid_ok(config)) {
      config["uuid"] = random_uuid();
      if (auto w = write_file_atomically(it->path() / "config.json", config.dump(2)); !w.ok())
        log_warn("vm", "couldn't store a uuid for " + id + ": " + w.error());
    }
    found.emplace(id, std::make_shared<VmMachine>(ctx_, id, it->path().string(), std::move(config)));
  }
  std::lock_guard l(mu_);
  machines_ = std::move(found);
}

std::shared_ptr<VmMachine> VmRegistry::find(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = machines_.find(id);
  return it == machines_.end() ? nullptr : it->second;
}

void VmRegistry::forget(const std::string& id) {
  std::lock_guard l(mu_);
  machines_.erase(id);
}

std::shared_ptr<VmMachine> VmRegistry::add(const std::string& id, const std::string& folder, json config) {
  auto m = std::make_shared<VmMachine>(ctx_, id, folder, std::move(config));
  {
    std::lock_guard l(mu_);
    machines_[id] = m;
  }
  m->files_changed();  // the first vm event
  return m;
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
  for (const auto& [id, m] : machines_) out.push_back(m);
  return out;
}

std::vector<json> VmRegistry::summaries() const {
  std::vector<json> out;
  for (const auto& m : all()) out.push_back(m->summary_json());
  return out;
}

void VmRegistry::start_up() {
  std::set<std::string> known;
  for (const auto& m : all()) {
    known.insert(runtime_hash(m->id()));
    m->reattach();
  }
  // Runtime folders of machines that are no longer in the library.
  std::error_code ec;
  fs::path vms = ctx_.paths.run_dir / "vms";
  for (auto it = fs::directory_iterator(vms, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string h = it->path().filename().string();
    if (!known.count(h)) remove_runtime_dir({it->path().string()});
  }
  // Autostart, one after another: each start begins when the previous one answered.
  auto queue = std::make_shared<std::vector<std::shared_ptr<VmMachine>>>();
  for (const auto& m : all()) {
    json c = m->config();
    if (c.contains("behaviour") && c["behaviour"].is_object() && c["behaviour"].value("autostart", false) == true)
      queue->push_back(m);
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
  for (const auto& m : all()) m->detach();
}

}  // namespace cvd
